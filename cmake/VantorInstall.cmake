# Install rules, by component:
#   library    libvantor, its public headers, the CMake package
#              (vantorConfig.cmake, its version file, the target
#              vantor::vantor) and vantor.pc;
#   http       libvantor_http, vantor/http.h, vantor::http and vantor-http.pc;
#   jetstream  libvantor_jetstream, vantor/jetstream.h, vantor::jetstream and
#              vantor-jetstream.pc;
#   tool       the program `vantor`.
# `cmake --install <build> --component <name>` installs one; without
# --component, all that were built. The package takes the libraries as
# components: find_package(vantor COMPONENTS http jetstream). Each package
# part and .pc file declares every library its library links (recorded by
# vantor_link_dependency), so that the static libraries link without further
# flags. The build tree holds the same package (a build-tree export):
# find_package(vantor) with vantor_DIR set to the build directory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(vantor_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vantor)
# The .pc files find the prefix from their own place, so that an install with
# `cmake --install --prefix` elsewhere than the configured prefix works.
file(RELATIVE_PATH VANTOR_PC_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VANTOR_PC_PREFIX_FROM_PCDIR "${VANTOR_PC_PREFIX_FROM_PCDIR}")

# The find_dependency lines, Requires.private and Libs.private recorded for
# `target`, into the variables VANTOR_CONFIG_DEPENDENCIES,
# VANTOR_PC_REQUIRES_PRIVATE and VANTOR_PC_LIBS_PRIVATE of the caller.
function(vantor_recorded_dependencies target)
  get_property(lines GLOBAL PROPERTY VANTOR_CONFIG_DEPENDENCIES_${target})
  get_property(requires GLOBAL PROPERTY VANTOR_PC_REQUIRES_${target})
  get_property(libs GLOBAL PROPERTY VANTOR_PC_LIBS_${target})
  list(JOIN lines "\n" lines)
  list(JOIN requires " " requires)
  list(JOIN libs " " libs)
  set(VANTOR_CONFIG_DEPENDENCIES "${lines}" PARENT_SCOPE)
  set(VANTOR_PC_REQUIRES_PRIVATE "${requires}" PARENT_SCOPE)
  set(VANTOR_PC_LIBS_PRIVATE "${libs}" PARENT_SCOPE)
endfunction()

# --- library
install(TARGETS vantor EXPORT vantorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers are include/vantor/ and nothing else: the internals
# (platform/, seglog/, broker/, http/, replication/) are not installed. The
# HTTP and JetStream headers go with their libraries.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library
  PATTERN http.h EXCLUDE PATTERN jetstream.h EXCLUDE)
install(EXPORT vantorTargets NAMESPACE vantor:: DESTINATION ${vantor_cmake_dir} COMPONENT library)
export(EXPORT vantorTargets NAMESPACE vantor:: FILE ${PROJECT_BINARY_DIR}/vantorTargets.cmake)

vantor_recorded_dependencies(vantor)
# One file serves the install and the build tree: it finds its parts beside
# itself.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vantorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vantorConfig.cmake INSTALL_DESTINATION ${vantor_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vantorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vantorConfig.cmake ${PROJECT_BINARY_DIR}/vantorConfigVersion.cmake
  DESTINATION ${vantor_cmake_dir} COMPONENT library)

set(VANTOR_PC_NAME vantor)
set(VANTOR_PC_DESCRIPTION "Embeddable durable publish-subscribe broker (C++20)")
set(VANTOR_PC_REQUIRES "")
set(VANTOR_PC_LIB vantor)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantor.pc.in ${PROJECT_BINARY_DIR}/vantor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# --- the libraries beside it: package part vantor-<name>.cmake, target
# vantor::<name>, vantor-<name>.pc requiring vantor. They reach the broker's
# internals, so they install only beside a static libvantor.
foreach(part http jetstream)
  if(NOT TARGET vantor_${part})
    continue()
  endif()
  if(BUILD_SHARED_LIBS)
    message(STATUS "vantor_${part} is not installed beside a shared libvantor")
    continue()
  endif()
  install(TARGETS vantor_${part} EXPORT vantor-${part}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${part})
  install(FILES ${PROJECT_SOURCE_DIR}/include/vantor/${part}.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vantor COMPONENT ${part})
  install(EXPORT vantor-${part}-targets NAMESPACE vantor:: DESTINATION ${vantor_cmake_dir} COMPONENT ${part})
  export(EXPORT vantor-${part}-targets NAMESPACE vantor:: FILE ${PROJECT_BINARY_DIR}/vantor-${part}-targets.cmake)

  vantor_recorded_dependencies(vantor_${part})
  set(VANTOR_PART ${part})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vantor-part.cmake.in ${PROJECT_BINARY_DIR}/vantor-${part}.cmake @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vantor-${part}.cmake DESTINATION ${vantor_cmake_dir} COMPONENT ${part})

  set(VANTOR_PC_NAME vantor-${part})
  if(part STREQUAL "http")
    set(VANTOR_PC_DESCRIPTION "vantor over HTTP: the broker's routes, event streams and metrics page")
  else()
    set(VANTOR_PC_DESCRIPTION "vantor's replication of topics through NATS JetStream")
  endif()
  set(VANTOR_PC_REQUIRES vantor)
  set(VANTOR_PC_LIB vantor_${part})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vantor.pc.in ${PROJECT_BINARY_DIR}/vantor-${part}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/vantor-${part}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${part})
endforeach()

# --- tool
if(TARGET vantor_cli)
  install(TARGETS vantor_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()
