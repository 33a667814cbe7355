# Read by cpack while it packages: the package's dependency on the C
# library, from the symbol versions that the packaged binary asks for. This
# works alike for a cross build, where dpkg-shlibdeps cannot see the
# target's libraries.
execute_process(
  COMMAND readelf --version-info --wide "${CPACK_CPU_MONITOR_BINARY}"
  OUTPUT_VARIABLE version_info
  RESULT_VARIABLE readelf_status)
if(NOT readelf_status EQUAL 0)
  message(FATAL_ERROR "readelf cannot read ${CPACK_CPU_MONITOR_BINARY}")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" glibc_versions "${version_info}")
set(libc_version "")
foreach(version IN LISTS glibc_versions)
  string(REPLACE "GLIBC_" "" version "${version}")
  if(version VERSION_GREATER libc_version)
    set(libc_version "${version}")
  endif()
endforeach()
if(libc_version STREQUAL "")
  # A static binary needs no C library at all.
  unset(CPACK_DEBIAN_PACKAGE_DEPENDS)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${libc_version})")
endif()
