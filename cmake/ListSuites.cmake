# Run after a test binary is linked (see SuiteTests.cmake): lists its tests and writes one CTest
# entry per suite, or per part of a large suite. Inputs: TARGET, EXECUTABLE, LAUNCHER (may be
# empty), OUTPUT, TIMEOUT_PER_TEST (seconds a single test may take), RUN_SERIAL, REAL_TIME,
# PART_SIZE (the most tests an entry runs).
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
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      math(EXPR count_${suite} "${count_${suite}} + 1")
      list(APPEND tests_${suite} "${suite}.${test}")
    endif()
  endif()
endforeach()

# One entry: NAME runs FILTER, COUNT tests.
set(command "")
foreach(part IN LISTS LAUNCHER)
  string(APPEND command " [==[${part}]==]")
endforeach()
set(script "")
set(real_time_entries 0)
function(add_entry name filter count)
  # An entry may take what its tests took one by one, and never less than one test's allowance;
  # the larger ones start first (COST), so that none is left to run alone at the end.
  math(EXPR timeout "${TIMEOUT_PER_TEST} + 60 * ${count}")
  if(timeout GREATER 1800)
    set(timeout 1800)
  endif()
  set(cost ${count})
  set(real_time "")
  if(REAL_TIME)
    # Long in wall time, cheap in CPU: first, two at a time (each binary's entries take the two
    # locks in turn), with room around them.
    math(EXPR cost "1000 + ${count}")
    math(EXPR lane "${real_time_entries} % 2")
    math(EXPR real_time_entries "${real_time_entries} + 1")
    set(real_time_entries ${real_time_entries} PARENT_SCOPE)
    set(real_time " RESOURCE_LOCK real_time_machine_${lane} PROCESSORS 2")
  endif()
  string(APPEND script
         "add_test([==[${TARGET}:${name}]==]${command} [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
         "set_tests_properties([==[${TARGET}:${name}]==] PROPERTIES TIMEOUT ${timeout}"
         " RUN_SERIAL ${RUN_SERIAL} COST ${cost}${real_time})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# A suite of more than PART_SIZE tests is run in parts of at most that many, so that a long suite
# does not hold the run up at its end.
set(part_size ${PART_SIZE})
foreach(suite IN LISTS suites)
  set(count ${count_${suite}})
  if(count EQUAL 0)
    continue()
  endif()
  if(count LESS_EQUAL part_size)
    add_entry("${suite}" "${suite}.*" ${count})
    continue()
  endif()
  math(EXPR parts "(${count} + ${part_size} - 1) / ${part_size}")
  math(EXPR last_part "${parts} - 1")
  foreach(part RANGE ${last_part})
    math(EXPR first "${part} * ${count} / ${parts}")
    math(EXPR end "(${part} + 1) * ${count} / ${parts}")
    math(EXPR length "${end} - ${first}")
    list(SUBLIST tests_${suite} ${first} ${length} members)
    list(JOIN members ":" filter)
    math(EXPR number "${part} + 1")
    add_entry("${suite}:${number}" "${filter}" ${length})
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
