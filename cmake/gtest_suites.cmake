# Run after a unit test program is built (cmake -P, from unit_test() in cmake/tests.cmake): lists
# the program's test suites and writes one CTest test per suite, which runs that suite's cases in
# one process. A process for each case cost more than the cases themselves: the gateway's tests
# lay out a scratch board (a shell script and two python3 runs) in every process, and under
# ASan and qemu-arm the start of a process is dear. A suite's cases still run apart from the
# other suites', as the cases of one fixture are written to.
# A program whose cases need a process each (they leave the process's descriptors or modules
# in a state the next case does not expect) sets the target property UNIT_TEST_CASES_APART: its
# cases are then a CTest test each.
#   -D PROGRAM=<target name> -D EXECUTABLE=<path> -D EMULATOR=<qemu-arm or empty> -D APART=<0|1>
#   -D WORKING_DIR=<dir> -D PROPERTIES=<set_tests_properties pairs> -D OUT=<file to write>
execute_process(
  COMMAND ${EMULATOR} "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# A suite line starts in column one and ends with "." (a typed suite's with "  # TypeParam = ...");
# its cases follow, indented. Suite names hold no brackets or semicolons (C++ identifiers, "/"
# and digits), so the listing splits on newlines as a CMake list.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(NOT suite STREQUAL "" AND line MATCHES "^  [A-Za-z0-9_/]")
    # A disabled case is listed but not run, as before.
    if(NOT line MATCHES "^  DISABLED_" AND NOT suite MATCHES "^DISABLED_")
      math(EXPR cases_${suite} "${cases_${suite}} + 1")
      string(REGEX REPLACE "^  ([^ ]+).*" "\\1" case "${line}")
      list(APPEND names_${suite} "${case}")
    endif()
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXECUTABLE} lists no test suite:\n${listing}")
endif()

set(properties "")
foreach(item IN LISTS PROPERTIES)
  string(APPEND properties " [=[${item}]=]")
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  if(cases_${suite} EQUAL 0)
    continue()
  endif()
  # Named program.suite: two programs may have suites of one name. COST: with no timings yet
  # (a fresh build), CTest starts the suites of most cases first.
  if(APART)
    set(runs ${names_${suite}})
  else()
    set(runs "*")
  endif()
  foreach(run IN LISTS runs)
    if(APART)
      set(name "${PROGRAM}.${suite}.${run}")
      set(cost 1)
    else()
      set(name "${PROGRAM}.${suite}")
      set(cost ${cases_${suite}})
    endif()
    string(APPEND script
      "add_test([=[${name}]=] ${EMULATOR} [=[${EXECUTABLE}]=] [=[--gtest_filter=${suite}.${run}]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIR}]=]"
      " COST ${cost}${properties})\n")
  endforeach()
endforeach()
file(WRITE "${OUT}" "${script}")
