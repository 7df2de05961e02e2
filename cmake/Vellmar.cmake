# Shared helpers for the project's CMake files.
include_guard(GLOBAL)

# The main of every test binary: a run whose every test was skipped ends with this code, which
# ctest reports as a skip (testing/gtest_main.cpp).
set(VELLMAR_TEST_SKIPPED 77)
add_library(vellmar_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/../testing/gtest_main.cpp)
target_link_libraries(vellmar_gtest_main PUBLIC GTest::gtest)
target_compile_definitions(vellmar_gtest_main PRIVATE VELLMAR_TEST_SKIPPED=${VELLMAR_TEST_SKIPPED})

# vellmar_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [ENV ...]
#              [APART ENTRY TESTS ...])
# One ctest entry per test binary; labels: unit, interop, x11, slow. Its limit comes from
# testing/limits.txt (vellmar_test_limits). An entry whose every test skipped is a skip for
# ctest, not a pass; one where some test ran and another skipped passes. So tests that skip on
# a machine without what they need (a namespace of their own, root) go APART: ENTRY runs the
# binary's TESTS (full names, Suite.Name) alone, with the same labels and environment and a
# row of its own in testing/limits.txt, and the binary's own entry runs the rest.
function(vellmar_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV;APART" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest vellmar_gtest_main Threads::Threads)
  set(rest "")
  if(T_APART)
    list(POP_FRONT T_APART apart)
    if(NOT T_APART)
      message(FATAL_ERROR "vellmar_test(${name}): APART ${apart} names no test")
    endif()
    list(JOIN T_APART ":" filter)
    add_test(NAME ${apart} COMMAND ${name} --gtest_filter=${filter})
    _vellmar_test_entry(${apart} "${T_LABELS}" "${T_RESOURCE_LOCK}" "${T_ENV}")
    set_tests_properties(${apart} PROPERTIES SKIP_RETURN_CODE ${VELLMAR_TEST_SKIPPED})
    set(rest --gtest_filter=-${filter})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${rest})
  _vellmar_test_entry(${name} "${T_LABELS}" "${T_RESOURCE_LOCK}" "${T_ENV}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${VELLMAR_TEST_SKIPPED})
  # The labels as they stand at the end of this directory, for vellmar_check_netns_labels.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vellmar_note_labels [[${name}]])")
endfunction()

# vellmar_command_test(NAME COMMAND ... [LABELS ...] [RESOURCE_LOCK ...] [ENV ...])
# A ctest entry that runs a command rather than a test binary of its own (node's test runner,
# a Python script), with the same environment, labels and limit as vellmar_test.
function(vellmar_command_test name)
  cmake_parse_arguments(T "" "" "COMMAND;LABELS;RESOURCE_LOCK;ENV" ${ARGN})
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  _vellmar_test_entry(${name} "${T_LABELS}" "${T_RESOURCE_LOCK}" "${T_ENV}")
endfunction()

function(_vellmar_test_entry name labels lock extra_env)
  if(NOT labels)
    set(labels unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}"
    ENVIRONMENT "VELLMAR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VELLMAR_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELLMAR_PYTHON=/usr/bin/python3;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/testing/sanitizers/ubsan.supp;${extra_env}")
  if(lock)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${lock}")
  endif()
  # Deferred to the end of the directory, so the measured limit wins over whatever the
  # directory sets after this call.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vellmar_test_limits [[${name}]])")
endfunction()

# Each test's limit and the cores it keeps busy come from one table of measurements,
# testing/limits.txt: "<test> <seconds alone, sanitized, on a quiet machine> [cores]". The
# limit is ten times the time alone, never under two minutes: room for a machine doing twice
# the work and more (a sanitized program that starts in a second at rest takes tens of
# seconds on a loaded machine), while a test that hangs still ends. A test that starts a web engine,
# an X server and a window manager keeps more than one core busy; saying so keeps one run
# of the suite from piling them up beyond the machine.
set(VELLMAR_TEST_LIMITS_FILE ${CMAKE_CURRENT_LIST_DIR}/../testing/limits.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELLMAR_TEST_LIMITS_FILE})
file(STRINGS ${VELLMAR_TEST_LIMITS_FILE} _vellmar_limit_lines REGEX "^[a-z0-9_]+ ")
foreach(line IN LISTS _vellmar_limit_lines)
  string(REGEX REPLACE " +" ";" fields "${line}")
  list(GET fields 0 test)
  list(GET fields 1 alone)
  list(LENGTH fields n)
  set(cores 1)
  if(n GREATER 2)
    list(GET fields 2 cores)
  endif()
  if(NOT alone MATCHES "^[0-9]+$" OR NOT cores MATCHES "^[0-9]+$")
    message(FATAL_ERROR "testing/limits.txt: \"${line}\" is not \"<test> <whole seconds> [cores]\"")
  endif()
  math(EXPR limit "${alone} * 10")
  if(limit LESS 120)
    set(limit 120)
  endif()
  get_property(seen GLOBAL PROPERTY VELLMAR_LIMIT_${test} SET)
  if(seen)
    message(FATAL_ERROR "testing/limits.txt: ${test} has two rows; keep the one measured last")
  endif()
  set_property(GLOBAL PROPERTY VELLMAR_LIMIT_${test} "${limit};${cores}")
  set_property(GLOBAL APPEND PROPERTY VELLMAR_LIMIT_ROWS ${test})
endforeach()

# Applies the table's row to `test`; a test the table lacks stops the configuration, so no
# test runs on a guessed limit.
function(vellmar_test_limits test)
  get_property(row GLOBAL PROPERTY VELLMAR_LIMIT_${test})
  if(NOT row)
    message(FATAL_ERROR "testing/limits.txt has no row for ${test}: measure it alone, sanitized, and add one")
  endif()
  list(GET row 0 limit)
  list(GET row 1 cores)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${limit} PROCESSORS ${cores})
  set_property(GLOBAL PROPERTY VELLMAR_LIMITED_${test} ON)
endfunction()

# Every test of every directory, whichever way it was added.
function(vellmar_all_tests out)
  set(all "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    list(APPEND all ${tests})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Run once at the end of the top directory, when every directory has added its tests: a test
# that did not go through the table (a plain add_test, whose only limit would be whatever
# ctest is told on its command line) stops the configuration, and so does a row whose test is
# gone, so the table stays the list of what runs and how long each may take.
function(vellmar_check_limits)
  vellmar_all_tests(tests)
  set(unlimited "")
  foreach(test ${tests})
    get_property(limited GLOBAL PROPERTY VELLMAR_LIMITED_${test})
    if(NOT limited)
      list(APPEND unlimited ${test})
    endif()
  endforeach()
  if(unlimited)
    list(JOIN unlimited ", " names)
    message(SEND_ERROR "tests without a limit: ${names}. Add each with vellmar_test or "
      "vellmar_command_test (cmake/Vellmar.cmake), and give it a row in testing/limits.txt.")
  endif()
  get_property(rows GLOBAL PROPERTY VELLMAR_LIMIT_ROWS)
  set(stale "")
  foreach(row ${rows})
    if(NOT row IN_LIST tests)
      list(APPEND stale ${row})
    endif()
  endforeach()
  if(stale)
    list(JOIN stale ", " names)
    message(SEND_ERROR "testing/limits.txt has rows for tests that do not exist: ${names}. "
      "Remove them, or rename them with their tests.")
  endif()
endfunction()

function(vellmar_note_labels test)
  get_test_property(${test} LABELS labels)
  set_property(TARGET ${test} PROPERTY VELLMAR_TEST_LABELS "${labels}")
endfunction()

# vellmar_bench(NAME SOURCES ... [LIBS ...]): benchmarks are built, never run by ctest.
function(vellmar_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
endfunction()

# kavro_module(NAME [SUBDIRS d ...] [LIBS ...])
# Called from agent/kavro/src/<path>/CMakeLists.txt. Builds the static library kavro_<NAME>
# from the folder's *.cpp (and those of SUBDIRS), and one test binary per
# agent/kavro/tests/<path>/*_test.cpp (and SUBDIRS), named <NAME>_<file stem>.
# The file name picks the label: *_interop_test.cpp → interop, *_x11_test.cpp → x11,
# *_slow_test.cpp → slow, anything else → unit. Set other properties (ENVIRONMENT)
# on the test by name after the call.
function(kavro_module name)
  cmake_parse_arguments(M "" "" "SUBDIRS;LIBS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/agent/kavro/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(src_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${PROJECT_SOURCE_DIR}/agent/kavro/tests/${rel}/*_test.cpp)
  foreach(d ${M_SUBDIRS})
    list(APPEND src_globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND test_globs ${PROJECT_SOURCE_DIR}/agent/kavro/tests/${rel}/${d}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${src_globs})
  if(sources)
    add_library(kavro_${name} STATIC ${sources})
  else()
    add_library(kavro_${name} INTERFACE)
  endif()
  if(sources)
    target_include_directories(kavro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/agent/kavro/src)
    target_link_libraries(kavro_${name} PUBLIC vellmar_common ${M_LIBS})
  else()
    target_include_directories(kavro_${name} INTERFACE ${PROJECT_SOURCE_DIR}/agent/kavro/src)
    target_link_libraries(kavro_${name} INTERFACE vellmar_common ${M_LIBS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(label unit)
    if(stem MATCHES "_interop_test$")
      set(label interop)
    elseif(stem MATCHES "_x11_test$")
      set(label x11)
    elseif(stem MATCHES "_slow_test$")
      set(label slow)
    endif()
    vellmar_test(${name}_${stem} SOURCES ${t} LIBS kavro_${name} LABELS ${label})
  endforeach()
endfunction()

# Tests that build network namespaces need root, iproute2 and nftables and run their peers as
# processes of their own: they must carry the interop label (never unit). Checked at the end
# of the configure step for every test whose target links the namespace harness, directly or
# through another harness (the labels as vellmar_note_labels found them).
function(vellmar_links_netns target out)
  set(found OFF)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "vellmar_testing_netns")
      set(found ON)
      break()
    endif()
    get_target_property(type ${t} TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    list(APPEND pending ${libs})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vellmar_check_netns_labels)
  vellmar_all_tests(tests)
  foreach(test ${tests})
    if(NOT TARGET ${test})
      continue()
    endif()
    vellmar_links_netns(${test} uses_netns)
    if(uses_netns)
      get_target_property(labels ${test} VELLMAR_TEST_LABELS)
      if(NOT "interop" IN_LIST labels OR "unit" IN_LIST labels)
        message(SEND_ERROR "${test} builds network namespaces: label it interop, not unit (has: ${labels})")
      endif()
    endif()
  endforeach()
endfunction()
