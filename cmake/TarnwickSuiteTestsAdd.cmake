# Run by ctest before the tests (through the test program's include file, see
# TarnwickSuiteTests.cmake): lists the program's test cases and writes into TW_CTEST_FILE one
# ctest test per test suite, `--gtest_filter=<suite>.*`, named "<program>:<suite>.*" (tw_ui_tests
# gives "ui:"). Every test process pays the sanitizer runtime's start-up and the program's own,
# so one process per suite instead of one per case saves most of a test run's CPU time. Suites
# named in TW_PER_CASE_SUITES, or every suite when TW_PER_CASE is on, keep one test per case,
# named "<suite>.<case>" (a suite that would otherwise hold back a parallel run on its own, or
# tests that are run again when they fail). A failing case is named in the suite's output by
# GoogleTest's own summary.
#
# Inputs (all set by the include file): TW_EXECUTABLE, TW_WORKING_DIR, TW_CTEST_FILE,
# TW_SUITE_PREFIX (put before a suite's test name: two programs may hold suites of one name),
# TW_PROPERTIES (list), TW_PER_CASE (bool), TW_PER_CASE_SUITES (list), TW_LONG_SUITES (list:
# suites whose tests get TW_SUITE_TIMEOUT_MAX), TW_DISCOVERY_TIMEOUT, TW_CASE_TIMEOUT (seconds one
# case may take), TW_SUITE_TIMEOUT_MAX.

# ctest reads this file with no policies set; the functions below keep these.
cmake_minimum_required(VERSION 3.25)

function(tw_suite_tests_quote out value)
  # Bracket quoting that the value cannot end early.
  set(eq "=")
  while(value MATCHES "\\]${eq}\\]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${value}]${eq}]" PARENT_SCOPE)
endfunction()

function(tw_suite_tests_add)
  if(NOT EXISTS "${TW_EXECUTABLE}")
    message(FATAL_ERROR "Test program not found: ${TW_EXECUTABLE}")
  endif()
  execute_process(
    COMMAND "${TW_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${TW_WORKING_DIR}"
    TIMEOUT ${TW_DISCOVERY_TIMEOUT}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${TW_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
  endif()

  # --gtest_list_tests prints each suite at the start of a line ("Suite." or "Prefix/Suite/0.  #
  # TypeParam = ...") and its cases indented below it ("  Case" or "  Case/0  # GetParam() = ...").
  # Brackets and semicolons in parameter comments would upset CMake's lists: only the names
  # before the comment are kept, and those never hold either.
  string(REGEX REPLACE "[][;]" "_" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} "")
    elseif(suite AND line MATCHES "^  ([^ ]+)")
      list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  # A suite whose cases were all skipped shows as skipped. The pattern has to reach the end of
  # the output, so a failure, a sanitizer report or a leak after the list still fails the test.
  set(skip_pattern "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")
  tw_suite_tests_quote(skip_quoted "${skip_pattern}")
  set(script "set(tw_suite_skip ${skip_quoted})\n")
  set(common_props "")
  foreach(p IN LISTS TW_PROPERTIES)
    tw_suite_tests_quote(q "${p}")
    string(APPEND common_props " ${q}")
  endforeach()
  tw_suite_tests_quote(exe_quoted "${TW_EXECUTABLE}")
  tw_suite_tests_quote(dir_quoted "${TW_WORKING_DIR}")

  foreach(suite IN LISTS suites)
    set(cases ${cases_${suite}})
    list(LENGTH cases count)
    if(count EQUAL 0)
      continue()
    endif()
    set(per_case ${TW_PER_CASE})
    if(suite IN_LIST TW_PER_CASE_SUITES)
      set(per_case ON)
    endif()
    if(per_case)
      set(names "")
      set(filters "")
      foreach(c IN LISTS cases)
        list(APPEND names "${suite}.${c}")
        list(APPEND filters "${suite}.${c}")
      endforeach()
      set(timeout ${TW_CASE_TIMEOUT})
    else()
      set(names "${TW_SUITE_PREFIX}${suite}.*")
      set(filters "${suite}.*")
      # A suite gets the time of one slow case plus a minute for each further case, within a
      # bound: enough for a loaded machine, short enough that a hang is still cut off.
      math(EXPR timeout "${TW_CASE_TIMEOUT} + 60 * (${count} - 1)")
      if(timeout GREATER TW_SUITE_TIMEOUT_MAX)
        set(timeout ${TW_SUITE_TIMEOUT_MAX})
      endif()
    endif()
    if(suite IN_LIST TW_LONG_SUITES)
      set(timeout ${TW_SUITE_TIMEOUT_MAX})
    endif()
    foreach(name filter IN ZIP_LISTS names filters)
      tw_suite_tests_quote(name_quoted "${name}")
      tw_suite_tests_quote(filter_quoted "--gtest_filter=${filter}")
      string(APPEND script "add_test(${name_quoted} ${exe_quoted} ${filter_quoted})\n")
      string(APPEND script "set_tests_properties(${name_quoted} PROPERTIES WORKING_DIRECTORY ${dir_quoted}"
                           " SKIP_REGULAR_EXPRESSION \"\${tw_suite_skip}\" TIMEOUT ${timeout}${common_props})\n")
      if(suite MATCHES "^DISABLED_" OR filter MATCHES "\\.DISABLED_")
        string(APPEND script "set_tests_properties(${name_quoted} PROPERTIES DISABLED TRUE)\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${TW_CTEST_FILE}" "${script}")
endfunction()
