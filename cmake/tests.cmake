# Every unit test program, and only those: the board's build (./test.sh) builds this target
# besides the two programs, not the tools and benchmarks the black-box tests need.
add_custom_target(unit_tests)

# qemu-user cannot re-execute the program it runs (no binfmt entry in CI): under it a death test
# forks its child instead of starting the program afresh (UNIT_TESTS_EMULATED tells the test).
set(UNIT_TEST_PROPERTIES LABELS unit)
if(CMAKE_CROSSCOMPILING)
  list(APPEND UNIT_TEST_PROPERTIES ENVIRONMENT UNIT_TESTS_EMULATED=1)
endif()

# GoogleTest's and GoogleMock's headers cost a test file more to compile than its own code: they
# are compiled once, into one precompiled header every test program reuses (its flags are theirs).
set(unit_test_pch_source "${CMAKE_CURRENT_BINARY_DIR}/unit_test_pch.cpp")
file(WRITE "${unit_test_pch_source}" "")
add_library(unit_test_pch STATIC "${unit_test_pch_source}")
target_compile_options(unit_test_pch PRIVATE -O0 -g1)
target_link_libraries(unit_test_pch PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(unit_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <array> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <sstream> <string> <vector>)

function(unit_test name)
  add_executable(${name} ${ARGN})
  # The test programs' own code is compiled unoptimised: GoogleTest's macros make it most of the
  # build's time, and its speed is not what a test looks at (the code under test keeps its flags).
  # Line tables are all a failing test's report and a sanitizer's stack need; full debug
  # information for GoogleTest's expansions was a fifth of a two-core build.
  target_compile_options(${name} PRIVATE -O0 -g1)
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM unit_test_pch)
  add_dependencies(unit_tests ${name})
  # One CTest test for each of the program's suites (cmake/gtest_suites.cmake says why), listed
  # once the program is built; "ctest -R program.Suite" runs one suite, and the program itself
  # with --gtest_filter one case.
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS "${suites_file}"
    COMMAND "${CMAKE_COMMAND}" -D "PROGRAM=${name}" -D "EXECUTABLE=$<TARGET_FILE:${name}>"
            -D "EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "PROPERTIES=${UNIT_TEST_PROPERTIES}" -D "OUT=${suites_file}"
            -D "APART=$<BOOL:$<TARGET_PROPERTY:${name},UNIT_TEST_CASES_APART>>"
            -P "${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${suites_file}\")\n"
    "  include(\"${suites_file}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Black-box tests: python3 scripts that run the real programs under a scratch board root. Each
# script ends with harness.main(), the launcher that runs it inside private user, network and
# IPC namespaces with an "eth0"; programs start only through the harness's starters. A script
# waits for events, not for time, so on a loaded machine it is slow, not failing: its time limit
# is generous.
function(blackbox_test name script)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/blackbox/${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES
    LABELS blackbox TIMEOUT 900 SKIP_RETURN_CODE 77
    ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR};SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/blackbox;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# CTest starts the tests of most cost first. A fresh build has no timings of its own, so a long
# script says about how long it takes (seconds, in ./test.sh's run of sixteen at once on two
# cores): started late, it would run on alone after the rest and hold the whole run for its
# length (try_it, then the longest, once ended the run two minutes after the others).
function(blackbox_cost name seconds)
  if(TEST ${name})  # black-box tests are not registered in the board's cross build
    set_tests_properties(${name} PROPERTIES COST ${seconds})
  endif()
endfunction()

unit_test(test_common tests/unit/test_board.cpp tests/unit/test_sqlite.cpp)
target_link_libraries(test_common PRIVATE query_switch)
unit_test(test_query_gate tests/unit/test_sqlite_gate.cpp)
target_link_libraries(test_query_gate PRIVATE query_gate)
unit_test(test_switch_runtime tests/unit/test_ini.cpp tests/unit/test_swlog.cpp tests/unit/test_switch_frame.cpp)
target_link_libraries(test_switch_runtime PRIVATE switch_core)

blackbox_test(harness test_harness.py)
blackbox_test(switch_frame test_switch_frame.py)
blackbox_cost(switch_frame 150)
blackbox_test(switch_netif test_switch_netif.py)
blackbox_cost(switch_netif 45)
