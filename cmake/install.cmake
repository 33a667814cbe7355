# What `make install` and the Debian packages lay out: the program and its
# manual page, plus, in a package, what Debian asks of every package.
include(GNUInstallDirs)

# Folders made by the install get 0755, less the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS cpu-monitor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

option(CPU_MONITOR_DEBIAN "Lay out the install as a Debian package" OFF)
if(NOT CPU_MONITOR_DEBIAN)
  install(FILES doc/cpu-monitor.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  return()
endif()

# Debian wants the manual page and the changelog compressed, with no time
# stamp in the gzip header, so that a rebuild gives the same bytes.
foreach(pair "doc/cpu-monitor.1;cpu-monitor.1.gz" "packaging/changelog;changelog.gz")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${compressed}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${source} > ${CMAKE_BINARY_DIR}/${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed_files ${CMAKE_BINARY_DIR}/${compressed})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed_files})

install(FILES ${CMAKE_BINARY_DIR}/cpu-monitor.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cpu-monitor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The cpu-monitor developers <cpu-monitor@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The synopsis is the project's description; this is the extended one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "cpu-monitor reads the temperature of thermal zone 0 and the current
frequency of CPU 0 from sysfs, prints them in degrees Celsius and
gigahertz, passes the temperature through the named pipe /tmp/pipeOne as a
loopback inside the process, and prints the value it received there.")
if(CMAKE_CROSSCOMPILING)
  # Debian's name for the target, from its toolchain file; dpkg would
  # report the host's.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CPU_MONITOR_DEBIAN_ARCH})
endif()
set(CPACK_CPU_MONITOR_BINARY ${CMAKE_BINARY_DIR}/cpu-monitor)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake)
# Modes that do not follow the builder's umask: of the staged folders, and
# of the members of the package's archive.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/staged-modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/archive-modes.cmake)
include(CPack)
