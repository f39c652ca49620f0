# Installation layout and the Debian package: the daemon in sbin, zebctl in bin, the client
# library with its soname and the NSS module in the multiarch library directory, the PAM module
# in its security directory, the systemd units (the service and its listening socket), and /etc/pam.d/zeb_pam as a conffile.
include(GNUInstallDirs)
# The multiarch directory glibc and libpam search, whatever the configured install prefix.
set(ZEB_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
# The package's directories are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS zeb-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zebctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zeb-client LIBRARY DESTINATION ${ZEB_LIBDIR} NAMELINK_SKIP)
install(TARGETS nss_zeb LIBRARY DESTINATION ${ZEB_LIBDIR} NAMELINK_SKIP)
install(TARGETS zeb_pam LIBRARY DESTINATION ${ZEB_LIBDIR}/security)
install(FILES packaging/zeb-agent.service packaging/zeb-agent.socket DESTINATION lib/systemd/system)
install(FILES packaging/zeb_pam DESTINATION /etc/pam.d)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# zebctl's completion for bash, where bash-completion loads it on first use.
install(FILES packaging/zebctl.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zebctl)

# What Debian asks of a package besides the program: manual pages, the changelog and the
# copyright notice (compressed the way dpkg tools expect); and the default configuration the
# daemon would write, for the administrator to edit before the first start.
set(ZEB_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(ZEB_GZIPPED)
foreach(source man/zeb-agent.8 man/zebctl.8 changelog)
  set(gzipped ${ZEB_PACKAGING_OUT}/${source}.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEB_PACKAGING_OUT}/man
    COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${source} > ${gzipped}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${source} VERBATIM)
  list(APPEND ZEB_GZIPPED ${gzipped})
endforeach()
add_executable(print-default-config packaging/print_default_config.cc)
target_link_libraries(print-default-config PRIVATE zeb-client-static)
add_custom_command(OUTPUT ${ZEB_PACKAGING_OUT}/zeb-agent.cfg
  COMMAND print-default-config > ${ZEB_PACKAGING_OUT}/zeb-agent.cfg
  DEPENDS print-default-config VERBATIM)
add_custom_target(packaging-files ALL DEPENDS ${ZEB_GZIPPED} ${ZEB_PACKAGING_OUT}/zeb-agent.cfg)
install(FILES ${ZEB_PACKAGING_OUT}/man/zeb-agent.8.gz ${ZEB_PACKAGING_OUT}/man/zebctl.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${ZEB_PACKAGING_OUT}/changelog.gz packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${ZEB_PACKAGING_OUT}/zeb-agent.cfg DESTINATION ${CMAKE_INSTALL_DATADIR}/zeb-agent)
# The lintian tags the package does not follow, each with its reason.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zeb-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zeb-agent)
set(CPACK_PACKAGE_VENDOR "zeb-agent")
set(CPACK_PACKAGE_CONTACT "zeb-agent developers <zeb-agent@quorvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "endpoint agent: joins the workstation to a managed domain and signs its users in")
set(CPACK_PACKAGE_DESCRIPTION
    "zeb-agent makes a Debian workstation a member of a centrally managed domain
and lets the domain's users sign in. Its daemon joins the machine through the
management backend and points sssd at the agent; the PAM module checks
passwords with the domain's identity server, or offline against a local
cache, and the NSS module answers look-ups of domain accounts. The daemon
keeps a websocket to the backend and carries out its commands: leave the
domain, download updates, install packages. zebctl is the administrator's
tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libzeb-client and the NSS module live in the public library directory: their shlibs entries
# tell dpkg-shlibdeps which package provides them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_STRIP_FILES ON)
# polkitd-pkla reads the polkit file a join writes
# (/etc/polkit-1/localauthority.conf.d/99-zeb.conf): without it the domain's group is no
# administrator on a stock Debian 12.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-runtime, polkitd-pkla")
# sssd-tools brings sss_cache, with which a join, a leave and a forgotten user expire sssd's copies.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "sssd-proxy, sssd-common, sssd-tools, libpam-sss, libnss-sss, packagekit-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/triggers
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
# The pam-auth-update profile that puts the PAM module in the common session stack: enabled by
# postinst, taken out again by prerm (remove) and postrm (purge).
install(FILES packaging/zeb-agent.pam-config DESTINATION ${CMAKE_INSTALL_DATADIR}/pam-configs RENAME zeb-agent)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
