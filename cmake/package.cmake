# The Debian package (`cpack -G DEB`, or the target `deb`): what
# `cmake --install` puts in place, with maintainer scripts that run the
# setup's package steps (packaging/deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vintrel)
set(CPACK_PACKAGE_VERSION ${VINTREL_VERSION})
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_CONTACT "Velmora <support@velmora.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora private mesh network: node service, desktop app and tray")
set(CPACK_PACKAGE_DESCRIPTION "Joins this computer to its owner's private WireGuard mesh network.
The package installs the node service (vintrel.service), the command line,
the desktop app Velmora and the tray under /opt/Vintrel.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# polkitd: the person at the screen confirms the desktop app's rights through
# it, and without it they are refused; a dependency, so an install without
# recommended packages has it too (on a server it runs only when asked).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables, systemd, polkitd | policykit-1")
# pkexec: the installer and `vintrel uninstall` ask for root through it.
# Chromium captures the screens of a remote-desktop session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec | policykit-1, gstreamer1.0-libav, chromium")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The programs are stripped, and their debug information goes into a
# package of its own beside it (vintrel-dbgsym_<version>_amd64.ddeb).
# CPACK_STRIP_FILES would strip it away before that package is made.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the Debian package")
