# Compresses INPUT into OUTPUT as Debian wants its manual pages and
# changelogs (gzip -9, no name or time stamp inside); with SCDOC given, the
# input is an scdoc page, rendered to man(7) first and dated SOURCE_DATE_EPOCH.
#   cmake [-DSCDOC=scdoc] -DGZIP=gzip -DINPUT=in -DOUTPUT=out.gz
#         -DSOURCE_DATE_EPOCH=seconds -P render.cmake
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
set(plain ${INPUT})
if(SCDOC)
  string(REGEX REPLACE "\\.gz$" "" plain ${OUTPUT})
  set(ENV{SOURCE_DATE_EPOCH} ${SOURCE_DATE_EPOCH})
  execute_process(COMMAND ${SCDOC} INPUT_FILE ${INPUT} OUTPUT_FILE ${plain}
    ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "scdoc could not render ${INPUT}: ${errors}")
  endif()
endif()
execute_process(COMMAND ${GZIP} -9 -n -c INPUT_FILE ${plain} OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${plain}")
endif()
