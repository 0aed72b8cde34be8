# Simulator-backed tests.
#
# zovoro_add_sim_gtest(NAME SOURCES a.cpp ... LIBS x y [ENV "K=V" ...] [INCLUDES ...] [SERIAL])
# Like zovoro_add_gtest, but every test process (discovery included) runs in a private mount
# namespace with its own tmpfs on /dev/shm, and the fixture in tests/support/sim_fixture.h finds
# the staged zovoro-sim.
set(ZOVORO_SIM_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/../tests/support/sim_namespace.sh)
set(ZOVORO_SIM_BIN ${ZOVORO_STAGE_BIN}/zovoro-sim)

function(zovoro_add_sim_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;ENV;INCLUDES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${T_INCLUDES})
  target_compile_definitions(${name} PRIVATE ZOVORO_SIM_BIN="${ZOVORO_SIM_BIN}")
  if(TARGET zovoro-sim)
    add_dependencies(${name} zovoro-sim)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZOVORO_SIM_WRAPPER};${ZOVORO_SIM_BIN}")
  set(props LABELS simulator)
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zovoro_add_sim_benchmark(NAME SOURCES a.cpp LIBS x y [ARGS ...])
# A benchmark that starts its own simulator (tests/support/simulator.h); runs like the
# simulator-backed tests, in a private mount namespace.
function(zovoro_add_sim_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  zovoro_add_benchmark(${name} SOURCES ${B_SOURCES} LIBS ${B_LIBS} ARGS ${B_ARGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE ZOVORO_SIM_BIN="${ZOVORO_SIM_BIN}")
  if(TARGET zovoro-sim)
    add_dependencies(${name} zovoro-sim)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ZOVORO_SIM_WRAPPER};${ZOVORO_SIM_BIN}")
endfunction()
