# The flags Debian builds its own packages with
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags on Debian 12), plus
# stack clash and control-flow protection, as debian/rules adds them. CMake
# reads neither CPPFLAGS nor dpkg's flags by itself, so they are set here, on
# every target of the build: the tests and a `cmake --install` run what the
# packages hold, built the same way. The package build, which takes them
# from dpkg-buildflags, the sanitizer presets and the fuzz project, which
# have flags of their own, leave them out.
option(ZARNEX_HARDENING "Build with Debian's hardening flags (off in the sanitizer presets and in the package build)" ON)
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)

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

# Gives every target that compiles code, in `dir` and below, the flags.
function(zarnex_harden dir)
  zarnex_code_targets(targets ${dir})
  foreach(target IN LISTS targets)
    target_link_libraries(${target} PRIVATE zarnex_hardening)
  endforeach()
endfunction()
