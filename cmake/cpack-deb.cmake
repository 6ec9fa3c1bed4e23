# Run by cpack once the packages are made. A .deb is an ar archive whose
# members (debian-binary, control.tar.gz, data.tar.gz) carry modes that
# cpack takes from files it made itself, with the builder's umask: each
# becomes 644, as under umask 022. An ar member's header is 60 bytes,
# its mode at byte 40 (8 bytes) and its size at byte 48 (10 bytes, in
# decimal), and its data is padded to an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" total)
  set(at 8) # past "!<arch>\n"
  while(at LESS total)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${at}")
    endif()
    math(EXPR modeat "${at} + 40")
    execute_process(COMMAND printf "%-8s" 100644
                    COMMAND dd "of=${package}" bs=1 "seek=${modeat}" conv=notrunc status=none
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${package}: could not set the mode of the member at byte ${at}")
    endif()
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
