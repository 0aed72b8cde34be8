# Shared helpers for the project's targets.

# zovoro_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [ENV "K=V" ...] [SERIAL])
# One GoogleTest binary, its cases discovered into CTest.
function(zovoro_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;ENV;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ${T_LIBS})
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  set(props "")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zovoro_add_benchmark(NAME SOURCES a.cpp LIBS x y)
# A Google Benchmark binary; CTest runs it once, briefly, as a smoke test (label "bench").
function(zovoro_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads ${B_LIBS})
  add_test(NAME bench.${name}
           COMMAND ${name} --benchmark_min_time=0.01 ${B_ARGS})
  set_tests_properties(bench.${name} PROPERTIES LABELS bench)
endfunction()
