# Installation layout and the Debian package: the daemon in sbin, zebctl in bin, the client
# library with its soname and the NSS module in the multiarch library directory, the PAM module
# in its security directory, the systemd units (the service and its listening socket), and /etc/pam.d/zeb_pam as a conffile.
include(GNUInstallDirs)
# The multiarch directory glibc and libpam search, whatever the configured install prefix.
set(ZEB_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})

install(TARGETS zeb-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zebctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zeb-client LIBRARY DESTINATION ${ZEB_LIBDIR} NAMELINK_SKIP)
install(TARGETS nss_zeb LIBRARY DESTINATION ${ZEB_LIBDIR} NAMELINK_SKIP)
install(TARGETS zeb_pam LIBRARY DESTINATION ${ZEB_LIBDIR}/security)
install(FILES packaging/zeb-agent.service packaging/zeb-agent.socket DESTINATION lib/systemd/system)
install(FILES packaging/zeb_pam DESTINATION /etc/pam.d)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeb-agent)
set(CPACK_PACKAGE_VENDOR "zeb-agent")
set(CPACK_PACKAGE_CONTACT "zeb-agent developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "endpoint agent: joins the workstation to a managed domain and signs its users in")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-runtime")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sssd-proxy, sssd-common, libpam-sss, libnss-sss, packagekit-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/triggers
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst)
# The pam-auth-update profile that puts the PAM module in the common session stack: enabled by
# postinst, taken out again by prerm (remove) and postrm (purge).
install(FILES packaging/zeb-agent.pam-config DESTINATION ${CMAKE_INSTALL_DATADIR}/pam-configs RENAME zeb-agent)
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
     ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
