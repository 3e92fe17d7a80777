# Run after a test program is linked (cmake -P): lists its tests and writes
# CTEST_FILE with one ctest test per test suite, `<program>.<Suite>`, which
# runs that suite's tests in one process (--gtest_filter=<Suite>.*).
#   -D TEST_EXECUTABLE=... -D TEST_NAME=<program> -D TEST_DIR=... -D CTEST_FILE=...
#   -D TIMEOUT_PER_TEST=<s> -D TIMEOUT_MAX=<s>
# A suite's timeout grows with its tests, up to TIMEOUT_MAX.
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()

# A suite's line starts at the first column and ends with a dot (and maybe a
# comment such as "  # TypeParam = int"); its tests' lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()

set(out "")
foreach(suite IN LISTS suites)
  math(EXPR timeout "${TIMEOUT_PER_TEST} * ${count_${suite}}")
  if(timeout GREATER TIMEOUT_MAX)
    set(timeout ${TIMEOUT_MAX})
  elseif(timeout LESS TIMEOUT_PER_TEST)
    set(timeout ${TIMEOUT_PER_TEST})
  endif()
  set(name "${TEST_NAME}.${suite}")
  string(APPEND out
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_DIR}]==]"
    " LABELS [==[${TEST_NAME}]==] TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
