# Fails, naming the files, when clang-format would change any of them.
set(folders bench fuzz tests tools tovrel velmora velmora-client-sim zarnexapi)
set(sources)
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE found "${TOP}/${folder}/*.c" "${TOP}/${folder}/*.cpp" "${TOP}/${folder}/*.h")
  list(APPEND sources ${found})
endforeach()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${sources}
                RESULT_VARIABLE result ERROR_VARIABLE report)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "not laid out as .clang-format says (run clang-format -i on them):\n${report}")
endif()
