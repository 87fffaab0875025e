# The release the packages, pages and resources carry: the latest entry of
# packaging/deb/changelog, its version and its time. The time stands in for
# every time stamp the build would otherwise take from the clock or from the
# files' times (SOURCE_DATE_EPOCH, as Debian's reproducible builds use it),
# so that two builds of one commit give the same bytes.
find_program(ZARNEX_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
set(ZARNEX_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/deb/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZARNEX_CHANGELOG})
foreach(field Version Timestamp)
  execute_process(COMMAND ${ZARNEX_PARSECHANGELOG} -l ${ZARNEX_CHANGELOG} -S ${field}
    OUTPUT_VARIABLE ZARNEX_RELEASE_${field} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
if(NOT ZARNEX_RELEASE_Version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/deb/changelog's latest entry is ${ZARNEX_RELEASE_Version}, "
    "the project is ${PROJECT_VERSION}: give the release its changelog entry")
endif()
set(ZARNEX_SOURCE_DATE_EPOCH ${ZARNEX_RELEASE_Timestamp})

# rcc writes each resource file's time into the program, unless
# SOURCE_DATE_EPOCH is set; AUTORCC runs it in the build's environment, which
# is the caller's. So the Qt targets of `dir` and below run `rcc` (a target)
# through a script that sets the release's time first (a time the caller
# set is kept, as Debian's tools keep it).
function(zarnex_date_resources dir rcc)
  set(script ${PROJECT_BINARY_DIR}/rcc-dated)
  # Exported: rcc reads it from its environment.
  file(GENERATE OUTPUT ${script} CONTENT
    "#!/bin/sh\nSOURCE_DATE_EPOCH=\${SOURCE_DATE_EPOCH:-${ZARNEX_SOURCE_DATE_EPOCH}}\nexport SOURCE_DATE_EPOCH\nexec '$<TARGET_FILE:${rcc}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  zarnex_use_rcc(${dir} ${script})
endfunction()

function(zarnex_use_rcc dir script)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(autorcc ${target} AUTORCC)
    if(autorcc)
      set_target_properties(${target} PROPERTIES AUTORCC_EXECUTABLE ${script})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zarnex_use_rcc(${subdir} ${script})
  endforeach()
endfunction()
