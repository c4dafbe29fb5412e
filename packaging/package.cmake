# The Debian package of the program (client and rendezvous server), built by
# CPack from build/ (scripts/package). `install` builds nothing itself: the
# package needs only the program, not every test of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)

install(TARGETS quelvar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Every relocation resolved at start, so the table can be read-only after.
target_link_options(quelvar PRIVATE -Wl,-z,relro,-z,now)
install(FILES packaging/quelvar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/quelvar.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
# Debian 12 keeps system units under /lib; installed, never enabled.
install(FILES packaging/quelvar-server.service DESTINATION /lib/systemd/system)
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelvar)

# Compressed without a time stamp, so the same source gives the same package.
foreach(page changelog quelvar.1)
  if(page STREQUAL changelog)
    set(source ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  else()
    set(source ${PROJECT_SOURCE_DIR}/packaging/${page})
  endif()
  set(packed ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${packed} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelvar)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quelvar.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelvar)
set(CPACK_PACKAGE_VENDOR Kelbrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote desktop client and rendezvous server")
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quelvar shows another computer's screen in a window and lets you work on it,
or lets someone you trust see and control yours. Sessions are encrypted end
to end and authenticated with a password that never leaves the two machines.
.
The same program runs the rendezvous server that introduces clients to each
other and relays their encrypted traffic when no direct path exists; its
systemd unit is installed disabled.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kelbrin <quelvar@kelbrin.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kelbrin.org/quelvar)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the libraries: Qt's X11 platform plugin, which nothing links to,
# and groupadd for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
