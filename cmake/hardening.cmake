# The flags Debian builds its own packages with
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags on Debian 12), plus
# stack clash and control-flow protection: tovrel listens on the network, and
# the library and the client stand-in parse what their peers send. CMake
# reads neither CPPFLAGS nor dpkg's flags by itself, so they are set here, on
# every target of the build (the tests run what the packages hold, built the
# same way). The sanitizer presets and the fuzz project, which have flags of
# their own, leave them out.
#
# -ffile-prefix-map takes the source and the build folder out of every
# object (debug information, build id, __FILE__), so that two builds of one
# commit in two folders give the same bytes.
option(ZARNEX_HARDENING "Build with Debian's hardening flags (off in the sanitizer presets)" ON)

add_library(zarnex_hardening INTERFACE)
if(ZARNEX_HARDENING)
  # Fortification needs an optimizing build; a Debug one warns instead.
  target_compile_definitions(zarnex_hardening INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  target_compile_options(zarnex_hardening INTERFACE
    -Wdate-time
    -fstack-protector-strong
    -fstack-clash-protection
    -Wformat -Werror=format-security
    $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},x86_64>:-fcf-protection>)
  target_link_options(zarnex_hardening INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
# Debian maps the source folder to "."; the build folder, inside the source
# folder or elsewhere, is mapped too. gcc tries the last map first, so the
# build folder's comes last: it is the longer one when it is inside.
target_compile_options(zarnex_hardening INTERFACE
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

# Gives every target that compiles code, in `dir` and below, the flags.
function(zarnex_harden dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE zarnex_hardening)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zarnex_harden(${subdir})
  endforeach()
endfunction()
