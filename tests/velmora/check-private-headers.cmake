# Compiles one-line sources with the include path velmora's own code is built
# with: the channel library's public header and velmora's message layouts are
# found, the library's internal headers are not.
# Usage: cmake -DCXX=<compiler> -DINCLUDES=<dir|dir|...> -DWORK=<folder>
#              -P check-private-headers.cmake

string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(include_flags)
foreach(dir IN LISTS include_dirs)
  list(APPEND include_flags "-I${dir}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")

function(compile header result_var output_var)
  set(source "${WORK}/includes-${header}.cpp")
  file(WRITE "${source}" "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -fsyntax-only ${include_flags} "${source}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${rc} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

set(failures 0)
foreach(header zarnexapi.h devicemessages.h)
  compile(${header} rc out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${header} should be reachable from velmora:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
foreach(header framing.h endpoint.h)
  compile(${header} rc out)
  # The one failure wanted is the header not being found; any other error
  # would say nothing about the include path.
  if(rc EQUAL 0 OR NOT out MATCHES "${header}'?:? (No such file|file not found)")
    message(SEND_ERROR "${header} should be out of velmora's reach:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include check(s) failed")
endif()
message(STATUS "public header reachable; framing.h and endpoint.h out of reach")
