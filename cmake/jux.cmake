# jux_package(<target> [GLOB] [SOURCES ...] [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# One static library per folder, and one gtest executable for the folder's
# *_test.cpp files. Headers are included from the repository root:
#   #include "lib/base/error.h"
#
# With GLOB, every *.cpp of the folder joins: *_test.cpp files the test, the
# rest the library, so new files need no change to the folder's CMakeLists.
function(jux_package name)
  cmake_parse_arguments(A "GLOB" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(A_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB globbed_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(globbed_tests)
      list(REMOVE_ITEM globbed ${globbed_tests})
    endif()
    list(APPEND A_SOURCES ${globbed})
    list(APPEND A_TESTS ${globbed_tests})
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_options(${name} PRIVATE ${JUX_WARNINGS})
  if(A_TESTS)
    jux_test(${name}_test SOURCES ${A_TESTS} DEPS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# jux_test(<target> SOURCES ... DEPS ...): a gtest executable run by ctest,
# one ctest test per test suite (`<target>.<Suite>`), each labelled with the
# target's name (`ctest -L lib_base_test`). A suite's tests share one process,
# as they share the peers that its SetUpTestSuite starts: a process per test
# started those again for every test, and paid the start of the program
# (a third of a second under ThreadSanitizer) each time.
function(jux_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} lib_base_sourcedir GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${JUX_WARNINGS} ${JUX_TEST_OPTIMIZE})
  jux_discover_suites(${name})
  jux_test_program(${name})
endfunction()

# The suites of a test program, listed once it is linked (gtest_suites.cmake).
function(jux_discover_suites name)
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(
    TARGET ${name} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>" -D "TEST_NAME=${name}"
            -D "TEST_DIR=${CMAKE_CURRENT_BINARY_DIR}" -D "CTEST_FILE=${tests_file}"
            -D TIMEOUT_PER_TEST=300 -D TIMEOUT_MAX=900
            -P "${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(WRITE "${include_file}"
       "if(EXISTS \"${tests_file}\")\n  include(\"${tests_file}\")\nelse()\n"
       "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# jux_test_program(<target> ...): programs that the suite runs, each named
# like the label its tests carry (jux_test adds its own). The target
# test-programs builds them, and what they depend on, and no more: not the
# benchmarks nor the demo, nor the programs named in JUX_SKIP_TESTS.
function(jux_test_program)
  set_property(GLOBAL APPEND PROPERTY JUX_TEST_PROGRAMS ${ARGN})
endfunction()
