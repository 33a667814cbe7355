# Run by cpack once it has written a package, before it copies it out of
# its staging folder. cpack gives each member of the package's ar archive
# (debian-binary, control.tar.gz, data.tar.gz) the mode of the file it made,
# which follows the builder's umask; every member gets 0644 here, as
# dpkg-deb gives them, so that the umask does not reach the bytes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${package}" size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive")
  endif()
  # Each member: a 60-byte header, with the mode at 40 (8 bytes) and the
  # size at 48 (10 bytes), then the data, padded to an even length.
  set(offset 8)
  while(offset LESS size)
    math(EXPR size_at "${offset} + 48")
    file(READ "${package}" member_size OFFSET ${size_at} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    if(NOT member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no member header at ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none"
              sh "${package}" ${mode_at}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot set the mode of a member of ${package}")
    endif()
    math(EXPR offset "${offset} + 60 + ${member_size} + (${member_size} % 2)")
  endwhile()
endforeach()
