# tw_add_suite_tests(<target> [PER_CASE] [PER_CASE_SUITES suite...] [LONG_SUITES suite...]
#                    [PROPERTIES prop value...]):
# registers the test program's tests with ctest, one test per GoogleTest suite. The cases are
# listed when ctest starts (after a rebuild of the program only), like gtest_discover_tests'
# PRE_TEST mode; TarnwickSuiteTestsAdd.cmake writes the tests. PER_CASE keeps one test per case
# for the whole program, PER_CASE_SUITES for the suites named. A test's time limit is sized by
# the script from the number of cases it runs (LONG_SUITES: suites whose cases run for minutes
# by design get the longest limit); PROPERTIES must not set TIMEOUT.

set(TW_SUITE_TESTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TarnwickSuiteTestsAdd.cmake")

function(tw_add_suite_tests target)
  cmake_parse_arguments(ARG "PER_CASE" "" "PER_CASE_SUITES;LONG_SUITES;PROPERTIES" ${ARGN})
  if("TIMEOUT" IN_LIST ARG_PROPERTIES)
    message(FATAL_ERROR "tw_add_suite_tests: the time limit is set per test by the script")
  endif()
  set(per_case OFF)
  if(ARG_PER_CASE)
    set(per_case ON)
  endif()
  string(REGEX REPLACE "^tw_(.*)_tests$" "\\1" prefix "${target}")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  set(include_file "${base}_include.cmake")
  set(ctest_file "${base}_tests.cmake")
  # PROPERTIES is handed over as a list of names and values, one item each: a value cannot hold
  # a semicolon (one ENVIRONMENT variable per test, as now).
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${ctest_file}\" OR\n"
    "     NOT \"${ctest_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${ctest_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT \"${ctest_file}\" IS_NEWER_THAN \"${TW_SUITE_TESTS_SCRIPT}\")\n"
    "    include(\"${TW_SUITE_TESTS_SCRIPT}\")\n"
    "    set(TW_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(TW_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(TW_CTEST_FILE [==[${ctest_file}]==])\n"
    "    set(TW_SUITE_PREFIX [==[${prefix}:]==])\n"
    "    set(TW_PROPERTIES [==[${ARG_PROPERTIES}]==])\n"
    "    set(TW_PER_CASE ${per_case})\n"
    "    set(TW_PER_CASE_SUITES [==[${ARG_PER_CASE_SUITES}]==])\n"
    "    set(TW_LONG_SUITES [==[${ARG_LONG_SUITES}]==])\n"
    "    set(TW_DISCOVERY_TIMEOUT 60)\n"
    "    set(TW_CASE_TIMEOUT 300)\n"
    "    set(TW_SUITE_TIMEOUT_MAX 1200)\n"
    "    tw_suite_tests_add()\n"
    "  endif()\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
