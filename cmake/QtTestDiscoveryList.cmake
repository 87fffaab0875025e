# Run after a Qt Test program is linked (see QtTestDiscovery.cmake): writes
# the CTest file that registers one test per function the program lists.
include(${CONFIG})

# Listing needs no screen; nor does it look for leaks in a sanitizer build.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          ${TEST_EXECUTABLE} -functions
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} -functions failed (${result}):\n${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(tests "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    set(name ${TEST_PREFIX}${CMAKE_MATCH_1})
    string(APPEND tests "add_test([==[${name}]==] ${TEST_COMMAND} [==[${CMAKE_MATCH_1}]==])\n")
    if(NOT TEST_PROPERTIES STREQUAL "")
      string(APPEND tests "set_tests_properties([==[${name}]==] PROPERTIES${TEST_PROPERTIES})\n")
    endif()
  endif()
endforeach()
if(tests STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} -functions listed no test function")
endif()
file(WRITE ${CTEST_FILE} "${tests}")
