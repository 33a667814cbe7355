# What `make install` lays out: the program and its manual page. The Debian
# package installs the same; debhelper adds the rest of what Debian asks of a
# package.
include(GNUInstallDirs)

# Folders made by the install get 0755, less the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS cpu-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual page names the version.
configure_file(doc/cpu-monitor.1 ${CMAKE_BINARY_DIR}/cpu-monitor.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cpu-monitor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
