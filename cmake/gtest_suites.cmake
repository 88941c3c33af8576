# Run by CTest before the tests (see qv_add_gtests in qv.cmake): lists the suites of a GoogleTest
# program and writes CTEST_FILE with one test "<Suite>.*" a suite, which runs that suite's cases
# in one process (--gtest_filter=<Suite>.*). Disabled suites and cases stay out, as GoogleTest
# leaves them out of a filtered run.
# qv_write_suite_tests(EXECUTABLE <program> WORKING_DIR <dir> CTEST_FILE <file>
#                      [PROPERTIES <name> <value> ...])
function(qv_write_suite_tests)
  cmake_parse_arguments(A "" "EXECUTABLE;WORKING_DIR;CTEST_FILE" "PROPERTIES" ${ARGN})
  execute_process(COMMAND "${A_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${A_WORKING_DIR}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${A_EXECUTABLE} failed (${status}):\n${listing}${listing_errors}")
  endif()

  set(script "")
  set(suites "")
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite line: "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; case lines are indented.
    if(NOT line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    list(FIND suites "${suite}" known)
    if(suite MATCHES "(^|/)DISABLED_" OR NOT known EQUAL -1)
      continue()
    endif()
    list(APPEND suites "${suite}")
    string(APPEND script
      "add_test([=[${suite}.*]=] [==[${A_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([=[${suite}.*]=] PROPERTIES WORKING_DIRECTORY [==[${A_WORKING_DIR}]==]")
    foreach(p IN LISTS A_PROPERTIES)
      string(APPEND script " [==[${p}]==]")
    endforeach()
    string(APPEND script ")\n")
  endforeach()
  if(NOT suites)
    message(FATAL_ERROR "${A_EXECUTABLE} lists no test suite:\n${listing}")
  endif()
  file(WRITE "${A_CTEST_FILE}" "${script}")
endfunction()
