# Debian packages by CPack (`make package`, preset `package`): karvo,
# libnlos2bas0 and libnlos2bas-dev, one per install component of that name.
if(BUILD_SHARED_LIBS OR NOT NLOS2BAS_ALSO_SHARED OR NOT NLOS2BAS_INSTALL)
  message(FATAL_ERROR "Debian packages need a static build with NLOS2BAS_ALSO_SHARED=ON "
                      "and NLOS2BAS_INSTALL=ON (the preset `package` sets them)")
endif()
set(debian ${CMAKE_CURRENT_LIST_DIR})

file(STRINGS ${debian}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^karvo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "${debian}/changelog: the newest entry is not ${PROJECT_VERSION}")
endif()

set(KARVO_DEB_MAINTAINER "karvo developers <karvo@example.org>"
    CACHE STRING "The packages' Maintainer field")

# What only the packages carry. A first host list, a conffile: the service
# watches the machine itself until the admin lists the hosts to watch.
install(FILES ${PROJECT_SOURCE_DIR}/data/karvo.ini DESTINATION /etc/karvo COMPONENT karvo)

# Each package's copyright (the licence in Debian's machine-readable form),
# changelog and the reasons for the lintian warnings it keeps.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) )?([^\n]*)\n\n" "" terms "${licence}")
set(holder "${CMAKE_MATCH_2}")
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REGEX REPLACE "\n$" "" terms "${terms}")
string(REPLACE "\n" "\n " terms " ${terms}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: karvo\n\n"
     "Files: *\nCopyright: ${holder}\nLicense: Expat\n${terms}\n")
foreach(package karvo libnlos2bas0 libnlos2bas-dev)
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${debian}/changelog
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
  if(EXISTS ${debian}/${package}.lintian-overrides)
    install(FILES ${debian}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${package})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed with DESTDIR, so that the files under /etc land there.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${debian}/compress.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL karvo libnlos2bas0 libnlos2bas-dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KARVO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE karvo)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Every install rule without a component lands here, karvo-report's manual
# page among them; while that page is not in the tree, lintian warns
# no-manual-page for usr/bin/karvo-report.
set(CPACK_DEBIAN_KARVO_PACKAGE_NAME karvo)
set(CPACK_DEBIAN_KARVO_PACKAGE_SECTION net)
set(CPACK_DEBIAN_KARVO_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_KARVO_PACKAGE_CONTROL_EXTRA
    ${debian}/karvo/conffiles ${debian}/karvo/postinst ${debian}/karvo/prerm ${debian}/karvo/postrm)
set(CPACK_COMPONENT_KARVO_DESCRIPTION
    "ICMP host monitor that logs when hosts stop and start answering
karvo sends ICMP echo requests to a list of up to 256 hosts and appends a
line to its event log each time a host stops answering and each time it
answers again. karvo-report turns the log into availability figures and
outage lists (text, JSON, HTML, Prometheus).
.
The package runs karvo as a sandboxed systemd service on /etc/karvo/karvo.ini;
the template unit karvo@NAME watches further lists /etc/karvo/NAME.ini.")

set(CPACK_DEBIAN_LIBNLOS2BAS0_PACKAGE_NAME libnlos2bas0)
set(CPACK_DEBIAN_LIBNLOS2BAS0_PACKAGE_SECTION libs)
# The ldconfig trigger is what Debian asks for. CPack (3.25) also writes a
# postinst and postrm that call ldconfig, which lintian warns about
# (maintscript-calls-ldconfig): a second, harmless run of ldconfig.
set(CPACK_DEBIAN_LIBNLOS2BAS0_PACKAGE_CONTROL_EXTRA ${debian}/libnlos2bas0/triggers)
set(CPACK_COMPONENT_LIBNLOS2BAS0_DESCRIPTION
    "OS/2-style threads, semaphores, heaps and queues for Linux
nlos2bas is a C++20 library of operating-system classes with the behaviour
and the names of the OS/2 control-program interface: worker threads, event,
mutex and muxwait semaphores, private and named shared heaps, named objects
and queues between processes.
.
This package holds the shared libraries.")

set(CPACK_DEBIAN_LIBNLOS2BAS-DEV_PACKAGE_NAME libnlos2bas-dev)
set(CPACK_DEBIAN_LIBNLOS2BAS-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_LIBNLOS2BAS-DEV_DEPENDS libnlos2bas0)
set(CPACK_COMPONENT_LIBNLOS2BAS-DEV_DESCRIPTION
    "OS/2-style threads, semaphores, heaps and queues for Linux (development)
nlos2bas is a C++20 library of operating-system classes with the behaviour
and the names of the OS/2 control-program interface: worker threads, event,
mutex and muxwait semaphores, private and named shared heaps, named objects
and queues between processes.
.
This package holds the headers, the static archives, the CMake package
(find_package(nlos2bas)), the pkg-config file and the documentation.")

include(CPack)
