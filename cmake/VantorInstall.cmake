# Install rules: the library, its public headers, the CMake package
# (vantorConfig.cmake, its version file and the exported target
# vantor::vantor) and vantor.pc. Both package descriptions declare every
# library vantor links (recorded by vantor_link_dependency), so that a static
# libvantor links without further flags.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vantor EXPORT vantorTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers are include/vantor/ and nothing else: the internals
# (platform/, seglog/, the broker's own headers in broker/) are not installed.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(vantor_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vantor)
install(EXPORT vantorTargets NAMESPACE vantor:: DESTINATION ${vantor_cmake_dir})

get_property(vantor_dependency_lines GLOBAL PROPERTY VANTOR_CONFIG_DEPENDENCIES)
list(JOIN vantor_dependency_lines "\n" VANTOR_CONFIG_DEPENDENCIES)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vantorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vantorConfig.cmake INSTALL_DESTINATION ${vantor_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vantorConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vantorConfig.cmake ${PROJECT_BINARY_DIR}/vantorConfigVersion.cmake
  DESTINATION ${vantor_cmake_dir})

# vantor.pc finds the prefix from its own place, so that an install with
# `cmake --install --prefix` elsewhere than the configured prefix works.
get_property(vantor_pc_requires GLOBAL PROPERTY VANTOR_PC_REQUIRES)
get_property(vantor_pc_libs GLOBAL PROPERTY VANTOR_PC_LIBS)
list(JOIN vantor_pc_requires " " VANTOR_PC_REQUIRES_PRIVATE)
list(JOIN vantor_pc_libs " " VANTOR_PC_LIBS_PRIVATE)
file(RELATIVE_PATH VANTOR_PC_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VANTOR_PC_PREFIX_FROM_PCDIR "${VANTOR_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vantor.pc.in ${PROJECT_BINARY_DIR}/vantor.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vantor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
