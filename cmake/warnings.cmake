# The warnings every target of the project is built with. Each target links
# zarnex_warnings PRIVATE; zarnex_require_warnings() stops the configure step
# when one does not, so a new target cannot be left out. Included by the main
# build and by the fuzz project (fuzz/), which compiles the same sources with
# clang.
#
# -Wsign-conversion is on in C++ as well: gcc's -Wconversion already brings it
# in C and clang's in both languages, so one set means the same to every
# compiler, and the few places where a checked count changes type say so.
option(ZARNEX_WERROR "Treat the project's warnings as errors (set by the sanitizer presets)" OFF)

add_library(zarnex_warnings INTERFACE)
target_compile_options(zarnex_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${ZARNEX_WERROR}>:-Werror>)

# Walks the folder `dir` and those below it.
function(zarnex_require_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(libraries ${target} LINK_LIBRARIES)
      if(NOT zarnex_warnings IN_LIST libraries)
        message(FATAL_ERROR "${target} (in ${dir}) does not link zarnex_warnings")
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zarnex_require_warnings(${subdir})
  endforeach()
endfunction()
