# Run by cpack on the staged files (CPACK_PRE_BUILD_SCRIPTS): strips every
# ELF file as Debian's dh_strip does, so that no .comment or .note section
# is left; shared libraries keep only what linking against them needs.
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(file IN LISTS staged)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  set(options --remove-section=.comment --remove-section=.note)
  if(file MATCHES "\\.so(\\.[0-9.]+)?$")
    list(APPEND options --strip-unneeded)
  endif()
  execute_process(COMMAND ${CPACK_ZARNEX_STRIP} ${options} ${file}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip failed on ${file}: ${errors}")
  endif()
  message(STATUS "stripped ${file}")
endforeach()
