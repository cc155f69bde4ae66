# vantor_link_dependency: links a library of ours against an outside library
# and records it, so that the installed package declares it too: the CMake
# config calls find_dependency for it and vantor.pc lists it under
# Requires.private or Libs.private. A static libvantor then links without the
# embedder knowing what vantor uses.
#
#   vantor_link_dependency(<target> <PUBLIC|PRIVATE>
#     [PACKAGE <name> [COMPONENTS ...]]  # found with find_package(<name>) ...
#     TARGETS <imported targets...>      # ... and linked as these targets
#     [PKGCONFIG <modules...>]           # what vantor.pc puts in Requires.private
#     [LIBS <flags...>])                 # what vantor.pc puts in Libs.private
#
# Example, for a library found through its CMake config and its .pc file:
#   vantor_link_dependency(vantor_jetstream PUBLIC PACKAGE cnats TARGETS cnats::nats PKGCONFIG libnats)
# For one that ships only a .pc file (as Debian's cpp-httplib), PACKAGE
# PkgConfig with TARGETS PkgConfig::<module> after pkg_check_modules(<module>
# IMPORTED_TARGET GLOBAL ...) in the build; the config repeats that call.
#
# Only the dependencies of installed targets need this; test-only libraries
# are linked with target_link_libraries as usual. What is recorded is kept
# per target: each installed library's package part and .pc file declare
# their own.
function(vantor_link_dependency target scope)
  cmake_parse_arguments(D "" "PACKAGE" "COMPONENTS;TARGETS;PKGCONFIG;LIBS" ${ARGN})
  if(D_TARGETS)
    target_link_libraries(${target} ${scope} ${D_TARGETS})
  endif()
  if(D_PACKAGE)
    set(line "find_dependency(${D_PACKAGE}")
    if(D_COMPONENTS)
      string(APPEND line " COMPONENTS ${D_COMPONENTS}")
    endif()
    string(APPEND line ")")
    if(D_PACKAGE STREQUAL "PkgConfig")
      foreach(t ${D_TARGETS})
        string(REGEX REPLACE "^PkgConfig::" "" module "${t}")
        string(APPEND line "\nif(NOT TARGET ${t})\n  pkg_check_modules(${module} REQUIRED QUIET IMPORTED_TARGET GLOBAL ${module})\nendif()")
      endforeach()
    endif()
    set_property(GLOBAL APPEND PROPERTY VANTOR_CONFIG_DEPENDENCIES_${target} "${line}")
  endif()
  if(D_PKGCONFIG)
    set_property(GLOBAL APPEND PROPERTY VANTOR_PC_REQUIRES_${target} ${D_PKGCONFIG})
  endif()
  if(D_LIBS)
    set_property(GLOBAL APPEND PROPERTY VANTOR_PC_LIBS_${target} ${D_LIBS})
  endif()
endfunction()

# vantor_use_build_flags: our compiler and linker flags (vantor_build_flags)
# on an installed library, as its own private settings rather than a linked
# target, so that neither the installed nor the build-tree export refers to
# vantor_build_flags.
function(vantor_use_build_flags target)
  target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:vantor_build_flags,INTERFACE_COMPILE_OPTIONS>)
  target_link_options(${target} PRIVATE $<TARGET_PROPERTY:vantor_build_flags,INTERFACE_LINK_OPTIONS>)
endfunction()
