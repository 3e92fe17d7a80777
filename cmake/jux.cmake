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
# each of its tests labelled with the target's name (`ctest -L lib_base_test`).
function(jux_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} lib_base_sourcedir GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${JUX_WARNINGS} ${JUX_TEST_OPTIMIZE})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
  jux_test_program(${name})
endfunction()

# jux_test_program(<target> ...): programs that the suite runs, each named
# like the label its tests carry (jux_test adds its own). The target
# test-programs builds them, and what they depend on, and no more: not the
# benchmarks nor the demo, nor the programs named in JUX_SKIP_TESTS.
function(jux_test_program)
  set_property(GLOBAL APPEND PROPERTY JUX_TEST_PROGRAMS ${ARGN})
endfunction()
