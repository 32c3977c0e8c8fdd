# Installs the base library as a package: headers, the two libraries, a CMake
# package (find_package(nlos2bas CONFIG)) and a pkg-config file. Runtime and
# development files are install components of their own (libnlos2bas0: the
# shared libraries; libnlos2bas-dev: everything a build needs), so that
# packagers can split them.
include(CMakePackageConfigHelpers)

set(NLOS2BAS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/nlos2bas)
set(NLOS2BAS_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/nlos2bas"
    CACHE STRING "Where the library's documentation is installed (relative: under the prefix)")

# Installs one kind (static or shared) of both libraries, with the CMake
# targets that name them in nlos2bas-<kind>-targets.cmake.
function(nlos2bas_install_libraries kind platform library)
  install(TARGETS ${platform} ${library} EXPORT nlos2bas-${kind}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libnlos2bas-dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libnlos2bas0
            NAMELINK_COMPONENT libnlos2bas-dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libnlos2bas0
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT nlos2bas-${kind} NAMESPACE nlos2bas:: FILE nlos2bas-${kind}-targets.cmake
          DESTINATION ${NLOS2BAS_CMAKE_DIR} COMPONENT libnlos2bas-dev)
endfunction()

if(BUILD_SHARED_LIBS)
  nlos2bas_install_libraries(shared nlos2bas_platform nlos2bas)
else()
  nlos2bas_install_libraries(static nlos2bas_platform nlos2bas)
endif()

# Packages ship the library both ways: the static archives that karvo links
# (and the development package carries), and shared libraries linked from the
# same position-independent objects, for the runtime package.
option(NLOS2BAS_ALSO_SHARED "Beside a static build, link and install shared libraries too" OFF)
if(NLOS2BAS_ALSO_SHARED AND NOT BUILD_SHARED_LIBS)
  foreach(lib nlos2bas_platform nlos2bas)
    add_library(${lib}_shared SHARED $<TARGET_OBJECTS:${lib}>)
    get_target_property(export_name ${lib} EXPORT_NAME)
    if(NOT export_name)
      set(export_name ${lib})
    endif()
    get_target_property(includes ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(features ${lib} INTERFACE_COMPILE_FEATURES)
    set_target_properties(${lib}_shared PROPERTIES
      OUTPUT_NAME ${lib}
      EXPORT_NAME ${export_name}
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}
      INTERFACE_INCLUDE_DIRECTORIES "${includes}"
      INTERFACE_COMPILE_FEATURES "${features}")
    target_link_libraries(${lib}_shared PRIVATE $<BUILD_INTERFACE:karvo_options>)
  endforeach()
  target_link_libraries(nlos2bas_platform_shared PUBLIC Threads::Threads rt)
  target_link_libraries(nlos2bas_shared PUBLIC nlos2bas_platform_shared)
  nlos2bas_install_libraries(shared nlos2bas_platform_shared nlos2bas_shared)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform
                  ${PROJECT_SOURCE_DIR}/nlos2bas/include/nlos2bas
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libnlos2bas-dev
        FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nlos2basConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nlos2basConfig.cmake INSTALL_DESTINATION ${NLOS2BAS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nlos2basConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nlos2basConfig.cmake
              ${PROJECT_BINARY_DIR}/nlos2basConfigVersion.cmake
        DESTINATION ${NLOS2BAS_CMAKE_DIR} COMPONENT libnlos2bas-dev)

# The .pc file finds its prefix from where it lies, so an install moved with
# `cmake --install --prefix` or DESTDIR still points at itself.
set(NLOS2BAS_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH NLOS2BAS_PC_TO_PREFIX /${NLOS2BAS_PC_DIR} /)
string(REGEX REPLACE "/$" "" NLOS2BAS_PC_TO_PREFIX "${NLOS2BAS_PC_TO_PREFIX}")
# A static archive needs its dependencies on the consumer's link line; a
# shared library records them itself (`pkg-config --static` adds them for
# the archives installed beside it).
if(BUILD_SHARED_LIBS OR NLOS2BAS_ALSO_SHARED)
  set(NLOS2BAS_PC_LIBS "-lnlos2bas -lnlos2bas_platform")
  set(NLOS2BAS_PC_LIBS_PRIVATE "-pthread -lrt")
else()
  set(NLOS2BAS_PC_LIBS "-lnlos2bas -lnlos2bas_platform -pthread -lrt")
  set(NLOS2BAS_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/nlos2bas.pc.in ${PROJECT_BINARY_DIR}/nlos2bas.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nlos2bas.pc DESTINATION ${NLOS2BAS_PC_DIR}
        COMPONENT libnlos2bas-dev)

list(TRANSFORM NLOS2BAS_DOC_PAGES PREPEND ${PROJECT_SOURCE_DIR}/docs/ OUTPUT_VARIABLE pages)
install(FILES ${pages} DESTINATION ${NLOS2BAS_DOCDIR} COMPONENT libnlos2bas-dev)
