# Checks the shared library's dynamic interface: SONAME libzarnexapi.so.0 and
# exactly the four channel functions defined, nothing else.
# Usage: cmake -DLIBRARY=<path> -DNM=<nm> -DREADELF=<readelf> -P check-exports.cmake

execute_process(COMMAND ${READELF} -d ${LIBRARY}
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\(SONAME\\)[^\n]*" sonames "${dynamic}")
if(NOT sonames MATCHES "^\\(SONAME\\) +Library soname: \\[libzarnexapi\\.so\\.0\\]$")
  message(FATAL_ERROR "SONAME entries: '${sonames}', want exactly libzarnexapi.so.0")
endif()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "^[^ ]+ [^ ]+" entry "${line}")
  list(APPEND found "${entry}")
endforeach()
list(SORT found)
set(wanted
  "WTSVirtualChannelClose T"
  "WTSVirtualChannelOpenEx T"
  "WTSVirtualChannelRead T"
  "WTSVirtualChannelWrite T")
if(NOT found STREQUAL wanted)
  message(FATAL_ERROR "defined dynamic symbols: '${found}'\nwanted: '${wanted}'")
endif()
message(STATUS "SONAME libzarnexapi.so.0; exports: ${found}")
