# Installs the base library as a package: headers, the two libraries, a CMake
# package (find_package(nlos2bas CONFIG)) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(NLOS2BAS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nlos2bas)

install(TARGETS nlos2bas nlos2bas_platform EXPORT nlos2basTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform
                  ${PROJECT_SOURCE_DIR}/nlos2bas/include/nlos2bas
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT nlos2basTargets NAMESPACE nlos2bas:: DESTINATION ${NLOS2BAS_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nlos2basConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nlos2basConfig.cmake INSTALL_DESTINATION ${NLOS2BAS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nlos2basConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nlos2basConfig.cmake
              ${PROJECT_BINARY_DIR}/nlos2basConfigVersion.cmake
        DESTINATION ${NLOS2BAS_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so an install moved with
# `cmake --install --prefix` or DESTDIR still points at itself.
set(NLOS2BAS_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NLOS2BAS_PC_TO_PREFIX /${NLOS2BAS_PC_DIR} /)
string(REGEX REPLACE "/$" "" NLOS2BAS_PC_TO_PREFIX "${NLOS2BAS_PC_TO_PREFIX}")
# A static archive needs its dependencies on the consumer's link line; a
# shared library records them itself.
if(BUILD_SHARED_LIBS)
  set(NLOS2BAS_PC_LIBS "-lnlos2bas -lnlos2bas_platform")
  set(NLOS2BAS_PC_LIBS_PRIVATE "-pthread -lrt")
else()
  set(NLOS2BAS_PC_LIBS "-lnlos2bas -lnlos2bas_platform -pthread -lrt")
  set(NLOS2BAS_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/nlos2bas.pc.in ${PROJECT_BINARY_DIR}/nlos2bas.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nlos2bas.pc DESTINATION ${NLOS2BAS_PC_DIR})
