# Install layout and packages.
#   cmake --install: bin/korvane-host, the library in lib/korvane/ (beside the
#   host on Windows), the example configuration, the README and the message
#   list in share/doc/korvane/, the Prometheus alert rules in
#   share/korvane/prometheus/; on Linux also the systemd unit and
#   /etc/logrotate.d/korvane.
#   cpack -G DEB: korvane-server_<version>_<arch>.deb, installed under /usr,
#   with the korvane system user and /var/lib/korvane made by its postinst.
include(GNUInstallDirs)

set(KORVANE_DOC_SUBDIR share/doc/korvane)
if(WIN32)
  install(TARGETS korvane-host korvaneserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS korvane-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS korvaneserver LIBRARY DESTINATION lib/korvane NAMELINK_SKIP)
endif()
# Every page of docs/ beside the README (a test keeps the list complete).
install(FILES korvanesv.cfg.example README.md docs/messages.md docs/status.md docs/signed-message.md
              docs/game-servers.md
        DESTINATION ${KORVANE_DOC_SUBDIR})
# Alert rules for the status page's /metrics, for an administrator's Prometheus.
install(FILES packaging/prometheus/korvane-alerts.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane/prometheus)

if(WIN32)
  return()
endif()

# The unit and the maintainer scripts name the installed paths of the
# package, which always installs under /usr.
set(KORVANE_PACKAGE_PREFIX /usr)
set(KORVANE_BIN_DIR ${KORVANE_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(KORVANE_LIB_DIR ${KORVANE_PACKAGE_PREFIX}/lib/korvane)
set(KORVANE_DOC_DIR ${KORVANE_PACKAGE_PREFIX}/${KORVANE_DOC_SUBDIR})
set(KORVANE_LIBRARY_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}korvaneserver${CMAKE_SHARED_LIBRARY_SUFFIX})
set(KORVANE_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/korvane.service.in ${KORVANE_PACKAGING_OUT}/korvane.service @ONLY)
foreach(script postinst prerm postrm)
  configure_file(packaging/debian/${script}.in ${KORVANE_PACKAGING_OUT}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
install(FILES ${KORVANE_PACKAGING_OUT}/korvane.service DESTINATION lib/systemd/system)
# The report log's rotation. /etc whatever the prefix, where logrotate looks;
# a conffile of the package, so that an administrator's changes survive
# upgrades.
install(FILES packaging/korvane.logrotate DESTINATION /etc/logrotate.d RENAME korvane)
file(WRITE ${KORVANE_PACKAGING_OUT}/debian/conffiles "/etc/logrotate.d/korvane\n")

set(CPACK_PACKAGE_NAME korvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane Team <korvane@korvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane anti-cheat server for Half-Life dedicated servers")
set(CPACK_PACKAGE_DESCRIPTION "The server half of an anti-cheat system for Half-Life dedicated \
servers: it watches game servers over rcon, serves the players' anti-cheat clients, bans and \
kicks cheaters, and keeps itself and the client patch current. Runs as the korvane.service \
system service.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${KORVANE_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KORVANE_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KORVANE_DEB_ARCH)
  set(KORVANE_DEB_ARCH amd64)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVANE_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME "korvane-server_${PROJECT_VERSION}_${KORVANE_DEB_ARCH}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the linked libraries (libc, libstdc++, libgcrypt).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KORVANE_PACKAGING_OUT}/debian/postinst ${KORVANE_PACKAGING_OUT}/debian/prerm
    ${KORVANE_PACKAGING_OUT}/debian/postrm ${KORVANE_PACKAGING_OUT}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
