# Debian packages with CPack, one per component:
#   morvix-console      the window (console)
#   morvix              the command line (cli)
#   morvix-gateway-sim  the simulator and its systemd unit (simulator)
#   libmorvix-dev       headers, static library, CMake package (development)
#   python3-gateway-sim the Python module gateway_sim and its pytest fixtures (python)
# so that a CI machine installs the command line and the simulator without
# Qt. `scripts/package` builds them: cpack -G DEB in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr.
set(MORVIX_PACKAGE_MAINTAINER "Morvix developers <morvix@localhost.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

# Each package carries the copyright file and the changelog (compressed,
# as Debian's policy asks) in /usr/share/doc/PACKAGE.
execute_process(COMMAND gzip -9n -c ${MORVIX_PACKAGING_DIR}/changelog
    OUTPUT_FILE ${MORVIX_GENERATED_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${MORVIX_PACKAGING_DIR}/changelog)

set(MORVIX_COMPONENTS "")
function(morvix_package component name section summary description)
  get_cmake_property(installed COMPONENTS)
  if(NOT component IN_LIST installed)
    return()
  endif()
  set(MORVIX_COMPONENTS ${MORVIX_COMPONENTS} ${component} PARENT_SCOPE)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  install(FILES ${MORVIX_PACKAGING_DIR}/copyright ${MORVIX_GENERATED_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
endfunction()

morvix_package(console morvix-console net
    "window for sending SMS and MMS through the Morvix gateway"
    "The reference client of the Morvix SMS/MMS gateway's plain-HTTP protocol as a
window: send text and one-frame multimedia messages, fetch incoming messages
and delivery reports, with a log of every reply.")
morvix_package(cli morvix net
    "command line for sending SMS and MMS through the Morvix gateway"
    "morvix sends text and multimedia messages and fetches incoming messages and
delivery reports through the Morvix SMS/MMS gateway's plain-HTTP protocol,
for scripts and CI jobs.")
morvix_package(simulator morvix-gateway-sim net
    "simulator of the Morvix SMS/MMS gateway for tests"
    "gateway-sim answers the gateway's HTTP protocol on loopback from a SQLite
database: challenges, digests, submits, uploads, incoming messages and
reports. It comes with demo accounts and a systemd unit, not enabled.")
morvix_package(python python3-gateway-sim python
    "pytest fixtures and a client for the Morvix gateway simulator"
    "The Python module gateway_sim starts gateway-sim on a free port with a
temporary database and drives its test API: what arrived, the request journal,
counts, reset, reports made due, the clock moved forward. Its pytest fixtures
(gateway_sim, gateway_sim_shared) are found by pytest by itself.")
morvix_package(development libmorvix-dev libdevel
    "client library of the Morvix SMS/MMS gateway protocol (development files)"
    "The gateway client library as a static library with its headers and a CMake
package: find_package(Morvix) gives the target morvix::gateway.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's own summary is the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "${MORVIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${MORVIX_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works out the libraries' packages from the programs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What it cannot see: Qt's platform plugins and its SVG icon engine are
# loaded at run time, and so is libcurl (at the window's first command, see
# gateway/src/CurlOnFirstUse.cpp); the captions are Chinese.
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS
    "qt6-qpa-plugins, libqt6svg6, libcurl4 (>= 7.68.0), fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcurl4-openssl-dev, libssl-dev")
# Pure Python: for every architecture, with the simulator of the same version.
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, morvix-gateway-sim (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pytest")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "curl")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# The service's accounts file is the administrator's to edit: dpkg keeps
# their changes on upgrade.
if(MORVIX_SYSCONFDIR STREQUAL "/etc")
  file(WRITE ${MORVIX_GENERATED_DIR}/simulator/conffiles "/etc/gateway-sim/accounts.csv\n")
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONTROL_EXTRA ${MORVIX_GENERATED_DIR}/simulator/conffiles)
endif()

include(CPack)
