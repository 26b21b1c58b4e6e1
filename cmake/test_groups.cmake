# Registers a GoogleTest program's tests with ctest a few at a time: each ctest test runs up to
# VELTRANE_TESTS_PER_PROCESS tests of one suite in one process. Every process of a sanitizer test
# program spends about 0.3 s of CPU starting and, at its end, in LeakSanitizer's scan of the
# sanitizers' own data; one process per test was a third of the test run on two cores.
# A test that needs a process of its own (one that sets up something once per process) is the only
# test of its suite.
#
# At configure time `veltrane_add_test_groups(TARGET)` adds a ctest include file; when ctest starts,
# that file lists the program's tests (--gtest_list_tests, again only once the program, the
# settings or this file are newer than the last listing) and adds the groups; this file, included
# again there, does the listing. Tests named DISABLED_ are listed but, as GoogleTest does, not run.

set(VELTRANE_TESTS_PER_PROCESS 8 CACHE STRING "Tests of one suite that ctest runs in one process (1: each alone)")

if(NOT DEFINED VELTRANE_GROUPS_PROGRAM)
  set(_veltrane_test_groups_script ${CMAKE_CURRENT_LIST_FILE})

  function(veltrane_add_test_groups target)
    set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VELTRANE_GROUPS_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(VELTRANE_GROUPS_OUTPUT [==[${listing}]==])
if(NOT EXISTS \"\${VELTRANE_GROUPS_PROGRAM}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
elseif(NOT EXISTS \"\${VELTRANE_GROUPS_OUTPUT}\" OR \"\${VELTRANE_GROUPS_PROGRAM}\" IS_NEWER_THAN \"\${VELTRANE_GROUPS_OUTPUT}\"
       OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${VELTRANE_GROUPS_OUTPUT}\"
       OR [==[${_veltrane_test_groups_script}]==] IS_NEWER_THAN \"\${VELTRANE_GROUPS_OUTPUT}\")
  set(VELTRANE_GROUPS_WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(VELTRANE_GROUPS_PER_PROCESS [==[${VELTRANE_TESTS_PER_PROCESS}]==])
  include([==[${_veltrane_test_groups_script}]==])
endif()
if(EXISTS \"\${VELTRANE_GROUPS_OUTPUT}\")
  include(\"\${VELTRANE_GROUPS_OUTPUT}\")
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endfunction()
  return()
endif()

# Included by ctest, with the VELTRANE_GROUPS_ variables set: lists the program's tests and writes
# the groups to VELTRANE_GROUPS_OUTPUT. A program that cannot list its tests gets one failing test.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
set(PROGRAM "${VELTRANE_GROUPS_PROGRAM}")
set(WORKING_DIRECTORY "${VELTRANE_GROUPS_WORKING_DIRECTORY}")
set(PER_PROCESS "${VELTRANE_GROUPS_PER_PROCESS}")
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE failed TIMEOUT 60)
if(failed)
  get_filename_component(program_name "${PROGRAM}" NAME)
  file(REMOVE "${VELTRANE_GROUPS_OUTPUT}")
  message(WARNING "${program_name} --gtest_list_tests: ${failed}\n${errors}")
  add_test("${program_name}_NOT_LISTED" "${program_name}_NOT_LISTED")
  cmake_policy(POP)
  return()
endif()

set(script "")
set(suite "")
set(suite_tests "")

# Adds the tests of `suite` to the script, up to PER_PROCESS in a group.
# A group of one is named as its test and may be skipped (GTEST_SKIP: a child process's entry run
# on its own); a larger group is named after its suite (and its number when there are several),
# and its time-out grows with its size.
function(add_suite)
  list(LENGTH suite_tests count)
  if(count EQUAL 0)
    return()
  endif()
  set(limit ${PER_PROCESS})
  if(limit LESS 1)
    set(limit 1)
  endif()
  # As many groups as the limit needs, of sizes that differ by one at most.
  math(EXPR groups "(${count} + ${limit} - 1) / ${limit}")
  set(number 0)
  set(first 0)
  while(number LESS groups)
    math(EXPR size "(${count} - ${first} + ${groups} - ${number} - 1) / (${groups} - ${number})")
    list(SUBLIST suite_tests ${first} ${size} group)
    math(EXPR first "${first} + ${size}")
    math(EXPR number "${number} + 1")
    set(skip "")
    if(size EQUAL 1)
      set(name "${group}")
      set(skip [==[SKIP_REGULAR_EXPRESSION [===[\[  SKIPPED \]]===]]==])
    elseif(groups EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite}#${number}")
    endif()
    string(REPLACE ";" ":" filter "${group}")
    math(EXPR timeout "300 * ${size}")
    if(timeout GREATER 1200)
      set(timeout 1200)
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${timeout} ${skip})\n")
  endwhile()
  set(script "${script}" PARENT_SCOPE)
endfunction()

string(REPLACE "\n" ";" lines "${listed}")
foreach(line IN LISTS lines)
  # Comments (parameter values, type names) follow "  # ".
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  (.+)$")
    list(APPEND suite_tests "${suite}.${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ].*)\\.$")
    add_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(suite_tests "")
  endif()
endforeach()
add_suite()
file(WRITE "${VELTRANE_GROUPS_OUTPUT}" "${script}")
cmake_policy(POP)
