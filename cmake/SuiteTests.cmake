# kova_discover_suites(target [TIMEOUT seconds] [PART_SIZE n] [RUN_SERIAL] [REAL_TIME]): after
# each link, the test binary lists its tests and every test suite becomes one CTest entry,
# `<target>:<suite>`, that runs the suite's tests in one process (a suite of more than PART_SIZE
# tests, default eight, runs in parts of at most that many, `<target>:<suite>:<n>`). A process per test cost more than most tests themselves (the
# sanitizers' start-up, the X server of the panel's tests); a suite still runs apart from the
# others, so CTest spreads the work over the machine. The binary's launcher
# (CROSSCOMPILING_EMULATOR) lists and runs it. REAL_TIME: the tests wait on a real-time machine, so
# at most two such suites run at once, each counted as two processors of the run (what it does
# not use leaves the others' load lighter around its clock), and they start first: they are long
# in wall time and cheap in CPU.
set(KOVA_LIST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ListSuites.cmake)

function(kova_discover_suites target)
  cmake_parse_arguments(D "RUN_SERIAL;REAL_TIME" "TIMEOUT;PART_SIZE" "" ${ARGN})
  if(NOT D_TIMEOUT)
    set(D_TIMEOUT 300)
  endif()
  if(NOT D_PART_SIZE)
    set(D_PART_SIZE 8)
  endif()
  set(serial FALSE)
  if(D_RUN_SERIAL)
    set(serial TRUE)
  endif()
  set(real_time FALSE)
  if(D_REAL_TIME)
    set(real_time TRUE)
  endif()
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TARGET=${target}" -D "EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "LAUNCHER=$<TARGET_PROPERTY:${target},CROSSCOMPILING_EMULATOR>"
            -D "OUTPUT=${suites_file}" -D "TIMEOUT_PER_TEST=${D_TIMEOUT}" -D "RUN_SERIAL=${serial}"
            -D "REAL_TIME=${real_time}" -D "PART_SIZE=${D_PART_SIZE}"
            -P ${KOVA_LIST_SUITES_SCRIPT}
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE "${include_file}"
       "if(EXISTS \"${suites_file}\")\n"
       "  include(\"${suites_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
