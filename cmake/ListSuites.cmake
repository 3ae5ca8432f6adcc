# Run after a test binary is linked (see SuiteTests.cmake): lists its tests and writes one CTest
# entry per suite. Inputs: TARGET, EXECUTABLE, LAUNCHER (may be empty), OUTPUT,
# TIMEOUT_PER_TEST (seconds a single test may take), RUN_SERIAL.
execute_process(COMMAND ${LAUNCHER} "${EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

# Suites are the unindented lines ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), tests the
# indented ones beneath them.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      set(suite "")
    else()
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND suite)
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  # A suite may take what its tests took one by one, and never less than one test's allowance;
  # the larger suites start first (COST), so that none is left to run alone at the end.
  math(EXPR timeout "${TIMEOUT_PER_TEST} + 60 * ${count_${suite}}")
  if(timeout GREATER 1800)
    set(timeout 1800)
  endif()
  set(command "")
  foreach(part IN LISTS LAUNCHER)
    string(APPEND command " [==[${part}]==]")
  endforeach()
  string(APPEND script
         "add_test([==[${TARGET}:${suite}]==]${command} [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${TARGET}:${suite}]==] PROPERTIES TIMEOUT ${timeout}"
         " RUN_SERIAL ${RUN_SERIAL} COST ${count_${suite}})\n")
endforeach()
file(WRITE "${OUTPUT}" "${script}")
