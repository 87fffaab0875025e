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

include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

# Stops the configure step when a target of `dir` or below does not link
# zarnex_warnings.
function(zarnex_require_warnings dir)
  zarnex_code_targets(targets ${dir})
  foreach(target IN LISTS targets)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(NOT zarnex_warnings IN_LIST libraries)
      get_target_property(folder ${target} SOURCE_DIR)
      message(FATAL_ERROR "${target} (in ${folder}) does not link zarnex_warnings")
    endif()
  endforeach()
endfunction()
