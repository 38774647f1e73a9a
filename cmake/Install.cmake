# The library as a CMake package: find_package(Morvix) in another project,
# after `cmake --install`, gives morvix::gateway.
include(CMakePackageConfigHelpers)

set(MORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Morvix)
install(EXPORT MorvixTargets NAMESPACE morvix:: DESTINATION ${MORVIX_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/MorvixConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/MorvixConfig.cmake INSTALL_DESTINATION ${MORVIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/MorvixConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/MorvixConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/MorvixConfigVersion.cmake
    DESTINATION ${MORVIX_CMAKE_DIR} COMPONENT development)

# The programs and what they read, each in the component that becomes its
# Debian package (cmake/Packaging.cmake). A program is installed only when
# it is built, so a build without the window still installs the rest.
set(MORVIX_APP_ID "example.morvix.Console" CACHE STRING
    "AppStream id of the window: the reversed domain of whoever ships it")
set(MORVIX_RELEASE_DATE 2026-12-22)  # of PROJECT_VERSION, as in packaging/changelog

# /etc for a /usr prefix, as GNUInstallDirs has it; under the prefix for any
# other, so that `cmake --install --prefix DIR` never writes outside DIR.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}" OR NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MORVIX_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
else()
  set(MORVIX_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()
set(MORVIX_SYSCONFDIR_FULL ${CMAKE_INSTALL_FULL_SYSCONFDIR})
set(MORVIX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(MORVIX_GENERATED_DIR ${PROJECT_BINARY_DIR}/packaging)

# The window.
set(MORVIX_WINDOW "")
if(TARGET morvix-console)
  set(MORVIX_WINDOW morvix-console)
endif()
if(MORVIX_WINDOW)
  install(TARGETS ${MORVIX_WINDOW} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT console)
  install(FILES ${PROJECT_SOURCE_DIR}/app/${MORVIX_WINDOW}.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT console)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/morvix-console.svg
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT console)
  configure_file(${MORVIX_PACKAGING_DIR}/morvix-console.metainfo.xml.in
      ${MORVIX_GENERATED_DIR}/${MORVIX_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${MORVIX_GENERATED_DIR}/${MORVIX_APP_ID}.metainfo.xml
      DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT console)
endif()

# The command line and its shell completion (bash, zsh), where those shells
# look for it on Debian.
if(TARGET morvix)
  install(TARGETS morvix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/morvix.bash RENAME morvix
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT cli)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/_morvix
      DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)
  if(MORVIX_BUILD_TESTS)
    set(completion_test ${PROJECT_SOURCE_DIR}/tests/package/test-completion
        ${PROJECT_SOURCE_DIR}/completions/morvix.bash $<TARGET_FILE:morvix>)
    add_test(NAME BashCompletion COMMAND ${completion_test})
    # Again inside bash-completion, as an interactive shell has it.
    find_file(BASH_COMPLETION_SCRIPT bash_completion PATHS /usr/share/bash-completion
        NO_DEFAULT_PATH)
    if(BASH_COMPLETION_SCRIPT)
      add_test(NAME BashCompletionWithHelpers
          COMMAND ${completion_test} ${BASH_COMPLETION_SCRIPT})
    endif()
  endif()
endif()

# The simulator, its demo accounts (also as the service's accounts file, a
# configuration file the administrator edits) and its systemd unit, which
# is installed but not enabled.
if(TARGET gateway-sim)
  install(TARGETS gateway-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
  install(FILES ${PROJECT_SOURCE_DIR}/simulator/demo-accounts.csv
      DESTINATION ${CMAKE_INSTALL_DATADIR}/gateway-sim COMPONENT simulator)
  # The built-in recipient rules as a file to start a --rules file from.
  add_custom_command(OUTPUT ${MORVIX_GENERATED_DIR}/rules.json
      COMMAND gateway-sim --print-rules > ${MORVIX_GENERATED_DIR}/rules.json
      DEPENDS gateway-sim COMMENT "The simulator's built-in rules as rules.json" VERBATIM)
  add_custom_target(gateway-sim-rules ALL DEPENDS ${MORVIX_GENERATED_DIR}/rules.json)
  install(FILES ${MORVIX_GENERATED_DIR}/rules.json
      DESTINATION ${CMAKE_INSTALL_DATADIR}/gateway-sim COMPONENT simulator)
  install(FILES ${PROJECT_SOURCE_DIR}/simulator/demo-accounts.csv
      DESTINATION ${MORVIX_SYSCONFDIR}/gateway-sim RENAME accounts.csv COMPONENT simulator)
  configure_file(${MORVIX_PACKAGING_DIR}/gateway-sim.service.in
      ${MORVIX_GENERATED_DIR}/gateway-sim.service @ONLY)
  install(FILES ${MORVIX_GENERATED_DIR}/gateway-sim.service
      DESTINATION lib/systemd/system COMPONENT simulator)

  # The Python module gateway_sim and its pytest fixtures, where Debian's
  # python3 finds modules (lib/python3/dist-packages under the prefix), with
  # the metadata that names the fixtures' plugin to pytest (the "pytest11"
  # entry point), and the README's worked example as documentation.
  set(MORVIX_PYTHON_DIR lib/python3/dist-packages)
  install(FILES ${PROJECT_SOURCE_DIR}/simulator/python/gateway_sim/__init__.py
      ${PROJECT_SOURCE_DIR}/simulator/python/gateway_sim/pytest_plugin.py
      DESTINATION ${MORVIX_PYTHON_DIR}/gateway_sim COMPONENT python)
  set(MORVIX_PYTHON_INFO ${MORVIX_GENERATED_DIR}/gateway_sim-${PROJECT_VERSION}.dist-info)
  configure_file(${MORVIX_PACKAGING_DIR}/python/METADATA.in ${MORVIX_PYTHON_INFO}/METADATA @ONLY)
  configure_file(${MORVIX_PACKAGING_DIR}/python/entry_points.txt
      ${MORVIX_PYTHON_INFO}/entry_points.txt COPYONLY)
  file(WRITE ${MORVIX_PYTHON_INFO}/top_level.txt "gateway_sim\n")
  file(WRITE ${MORVIX_PYTHON_INFO}/INSTALLER "dpkg\n")
  install(DIRECTORY ${MORVIX_PYTHON_INFO} DESTINATION ${MORVIX_PYTHON_DIR} COMPONENT python)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/simulator/python/examples/send-sms.sh
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-gateway-sim/examples COMPONENT python)
  install(FILES ${PROJECT_SOURCE_DIR}/simulator/python/examples/test_send_sms.py
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-gateway-sim/examples COMPONENT python)
endif()

# Man pages, written in scdoc (docs/man/NAME.1.scd), installed compressed
# with the program they describe. AUTO builds them when scdoc is there.
set(MORVIX_MAN_PAGES AUTO CACHE STRING "Build the man pages with scdoc: AUTO, ON or OFF")
if(MORVIX_MAN_PAGES STREQUAL "ON")
  find_program(SCDOC scdoc REQUIRED)
elseif(MORVIX_MAN_PAGES STREQUAL "AUTO")
  find_program(SCDOC scdoc)
  if(NOT SCDOC)
    message(STATUS "scdoc not found: the man pages are not built (apt-get install scdoc)")
  endif()
endif()
# morvix_man_page(PROGRAM COMPONENT [CHECK_OPTIONS]): CHECK_OPTIONS adds a
# test that the page's options are those of PROGRAM --help.
function(morvix_man_page program component)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.scd)
  if(MORVIX_BUILD_TESTS AND "CHECK_OPTIONS" IN_LIST ARGN)
    add_test(NAME ManPageOptions.${program}
        COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check-man-options ${source}
            $<TARGET_FILE:${program}>)
  endif()
  if(NOT SCDOC OR MORVIX_MAN_PAGES STREQUAL "OFF")
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
      COMMAND sh -ec "'${SCDOC}' < '${source}' > '${page}.tmp' && gzip -9n -c '${page}.tmp' > '${page}' && rm '${page}.tmp'"
      DEPENDS ${source} COMMENT "Man page ${program}(1)" VERBATIM)
  add_custom_target(man-${program} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()
if(TARGET gateway-sim)
  morvix_man_page(gateway-sim simulator CHECK_OPTIONS)
endif()
if(TARGET morvix)
  morvix_man_page(morvix cli CHECK_OPTIONS)
endif()
if(MORVIX_WINDOW)
  morvix_man_page(morvix-console console CHECK_OPTIONS)
endif()

# The desktop files as the desktop's tools read them, when those tools are
# installed (scripts/package installs them and checks again).
if(MORVIX_BUILD_TESTS AND MORVIX_WINDOW)
  find_program(APPSTREAMCLI appstreamcli)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
  if(APPSTREAMCLI)
    add_test(NAME MetainfoValidates COMMAND ${APPSTREAMCLI} validate --no-net
        ${MORVIX_GENERATED_DIR}/${MORVIX_APP_ID}.metainfo.xml)
  endif()
  if(DESKTOP_FILE_VALIDATE)
    add_test(NAME DesktopEntryValidates
        COMMAND ${DESKTOP_FILE_VALIDATE} ${PROJECT_SOURCE_DIR}/app/${MORVIX_WINDOW}.desktop)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Packaging.cmake)
