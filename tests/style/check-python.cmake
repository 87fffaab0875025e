# Runs CHECK (a command line, ;-separated) on every Python file of the
# project's folders, and fails, with the tool's report, when it finds any.
set(folders bench fuzz packaging tests tools)
set(sources)
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE found "${TOP}/${folder}/*.py")
  list(APPEND sources ${found})
endforeach()
execute_process(COMMAND ${CHECK} ${sources}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE report)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${HOW_TO_MEND}:\n${output}${report}")
endif()
