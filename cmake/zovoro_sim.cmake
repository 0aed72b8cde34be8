# Simulator-backed tests.
#
# zovoro_add_sim_gtest(NAME SOURCES a.cpp ... LIBS x y [ENV "K=V" ...] [INCLUDES ...] [SERIAL]
#                      [FIRMWARE API ...])
# Like zovoro_add_gtest, but every test process (discovery included) runs in a private mount
# namespace with its own tmpfs on /dev/shm, and the fixture in tests/support/sim_fixture.h finds
# the staged zovoro-sim. FIRMWARE registers every test once more per version (name suffix
# @fwAPI), with the simulator's cards on that firmware API version.
set(ZOVORO_SIM_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/../tests/support/sim_namespace.sh)
set(ZOVORO_SIM_BIN ${ZOVORO_STAGE_BIN}/zovoro-sim)

function(zovoro_add_sim_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;ENV;INCLUDES;FIRMWARE" ${ARGN})
  set(args SOURCES ${T_SOURCES} LIBS ${T_LIBS})
  if(T_ENV)
    list(APPEND args ENV ${T_ENV})
  endif()
  if(T_INCLUDES)
    list(APPEND args INCLUDES ${T_INCLUDES})
  endif()
  if(T_SERIAL)
    list(APPEND args SERIAL)
  endif()
  # The new target takes the wrapper from this variable, in time for test discovery.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZOVORO_SIM_WRAPPER};${ZOVORO_SIM_BIN}")
  zovoro_add_gtest(${name} ${args})
  zovoro_use_simulator(${name})
  # Every test again per older firmware API version: the fixture starts its cards with it unless
  # the test asks for versions of its own.
  foreach(fw ${T_FIRMWARE})
    set(props ENVIRONMENT "ZOVORO_SIM_FW=${fw};${T_ENV}")
    if(T_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_SUFFIX "@fw${fw}" PROPERTIES ${props})
  endforeach()
endfunction()

# The staged simulator for a test or benchmark target: its path, a build dependency, and the
# namespace wrapper, which CTest (test discovery included) puts in front of every run.
function(zovoro_use_simulator target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${target} PRIVATE ZOVORO_SIM_BIN="${ZOVORO_SIM_BIN}")
  if(TARGET zovoro-sim)
    add_dependencies(${target} zovoro-sim)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ZOVORO_SIM_WRAPPER};${ZOVORO_SIM_BIN}")
endfunction()

# zovoro_add_sim_benchmark(NAME SOURCES a.cpp LIBS x y [ARGS ...])
# A benchmark that starts its own simulator (tests/support/simulator.h); runs like the
# simulator-backed tests, in a private mount namespace.
function(zovoro_add_sim_benchmark name)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZOVORO_SIM_WRAPPER};${ZOVORO_SIM_BIN}")
  zovoro_add_benchmark(${name} ${ARGN})
  zovoro_use_simulator(${name})
endfunction()
