# qt_discover_tests(TARGET TEST_PREFIX PREFIX [WRAPPER COMMAND...] [PROPERTIES NAME VALUE...])
#
# One CTest test per test function of the Qt Test program TARGET, as
# gtest_discover_tests does for GoogleTest: after each link the program lists
# its functions (-functions) and the list becomes the tests PREFIX<function>,
# each running `WRAPPER... TARGET <function>`. A function added to the
# program is thus registered by the next build, without naming it anywhere.
set(QT_TEST_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QtTestDiscoveryList.cmake)

function(qt_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX" "WRAPPER;PROPERTIES")
  set(command "")
  foreach(word IN LISTS arg_WRAPPER)
    string(APPEND command "[==[${word}]==] ")
  endforeach()
  string(APPEND command "[==[$<TARGET_FILE:${target}>]==]")
  set(properties "")
  foreach(word IN LISTS arg_PROPERTIES)
    string(APPEND properties " [==[${word}]==]")
  endforeach()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(config
"set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(TEST_PREFIX [==[${arg_TEST_PREFIX}]==])
set(TEST_COMMAND [===[${command}]===])
set(TEST_PROPERTIES [===[${properties}]===])
set(CTEST_FILE [==[${base}_tests.cmake]==])
")
  file(GENERATE OUTPUT ${base}_discovery.cmake CONTENT "${config}")
  # The stamp changes the command when the settings change, which makes the
  # build link the program, and list its tests, again.
  string(MD5 stamp "${config}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${base}_discovery.cmake -DSTAMP=${stamp}
            -P ${QT_TEST_DISCOVERY_SCRIPT}
    VERBATIM)
  # Until the program is built, a test that says so.
  file(WRITE ${base}_include.cmake
"if(EXISTS [==[${base}_tests.cmake]==])
  include([==[${base}_tests.cmake]==])
else()
  add_test([==[${arg_TEST_PREFIX}NOT_BUILT]==] [==[${target}-NOT-BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
