# cmake --install: the library (with its SONAME), the public headers in
# include/camcfgserver/, a CMake package (find_package(camcfgserver) gives
# camcfgserver::camcfgserver) and a pkg-config file (camcfgserver.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CAMCFG_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/camcfgserver)
set(CAMCFG_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/camcfgserver)

# Clients include <CameraCfgServer.h>, as a vendor module does on the device
# (Android.bp's export_include_dirs): the include path is that directory.
target_include_directories(camcfgserver PUBLIC $<INSTALL_INTERFACE:${CAMCFG_INSTALL_INCLUDEDIR}>)

install(TARGETS camcfgserver EXPORT camcfgserverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/ DESTINATION ${CAMCFG_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT camcfgserverTargets
  NAMESPACE camcfgserver::
  DESTINATION ${CAMCFG_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/camcfgserverConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/camcfgserverConfig.cmake
  INSTALL_DESTINATION ${CAMCFG_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/camcfgserverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/camcfgserverConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/camcfgserverConfigVersion.cmake
  cmake/AndroidPlatform.cmake
  DESTINATION ${CAMCFG_INSTALL_CMAKEDIR})

# Relocatable: the prefix is found from where the file is.
file(RELATIVE_PATH CAMCFG_PC_PREFIX_FROM_PCFILEDIR /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" CAMCFG_PC_PREFIX_FROM_PCFILEDIR "${CAMCFG_PC_PREFIX_FROM_PCFILEDIR}")
# Debian's libutils and liblog by path: they have no pkg-config files.
set(CAMCFG_PC_ANDROID_LIBS)
foreach(_dir ${ANDROID_PLATFORM_RPATH})
  string(APPEND CAMCFG_PC_ANDROID_LIBS "-L${_dir} -Wl,-rpath,${_dir} ")
endforeach()
string(APPEND CAMCFG_PC_ANDROID_LIBS "-lutils -llog")
configure_file(cmake/camcfgserver.pc.in ${CMAKE_CURRENT_BINARY_DIR}/camcfgserver.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/camcfgserver.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
