# The installable package: the shipped library with its SONAME, the two C headers, a pkg-config file and a
# CMake package giving the imported target kestrin_core::kestrin_core, and the two programs. The test copies
# are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kestrin_core PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(kestrin_core INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS kestrin_core EXPORT kestrin_core_targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vesk-rozidar-vm vesk-mac-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/kestrin_core.h ${CMAKE_SOURCE_DIR}/include/vesk_client_kit.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KESTRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrin_core)
install(EXPORT kestrin_core_targets NAMESPACE kestrin_core:: FILE kestrin_core_targets.cmake
  DESTINATION ${KESTRIN_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/kestrin_core-config.cmake.in
  ${CMAKE_BINARY_DIR}/package/kestrin_core-config.cmake INSTALL_DESTINATION ${KESTRIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/kestrin_core-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/kestrin_core-config.cmake
  ${CMAKE_BINARY_DIR}/package/kestrin_core-config-version.cmake DESTINATION ${KESTRIN_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so `cmake --install --prefix DIR` needs no reconfigure.
file(RELATIVE_PATH KESTRIN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KESTRIN_PC_TO_PREFIX "${KESTRIN_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/kestrin_core.pc.in ${CMAKE_BINARY_DIR}/package/kestrin_core.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kestrin_core.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
