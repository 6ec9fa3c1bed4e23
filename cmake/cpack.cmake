# Read by cpack once per generator, after it has set CPACK_GENERATOR.

# Every time stamp in a package is the start of the newest release's day
# in NEWS.md, whoever builds it, in whatever folder, at whatever time, and
# from a clone or from the unpacked source archive alike, so that the
# same release gives the same bytes and a published package can be
# checked against its source. The project sets it, not the user's shell.
find_program(git git)
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VEXMARL_RELEASE_EPOCH}")
# A zip holds its times as local time, in the builder's time zone: the
# release's is UTC.
set(ENV{TZ} "UTC0")
# The folders cpack stages a package in, and the members of the .deb,
# get fixed modes, whatever the builder's umask.
set(CPACK_PRE_BUILD_SCRIPTS "${CPACK_VEXMARL_SOURCE_DIR}/cmake/cpack-modes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CPACK_VEXMARL_SOURCE_DIR}/cmake/cpack-deb.cmake")

# The Debian package installs under /usr; the zip and the source archive
# hold their files at their own top.
if(CPACK_GENERATOR STREQUAL "DEB" OR CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

# The source archive holds exactly the files that git tracks: whatever is
# untracked or ignored (build folders, scratch files) is left out. From a
# tree without git, such as an unpacked archive, the build folders and
# editor leftovers are left out by name.
if(CPACK_INSTALLED_DIRECTORIES)
  # Each path becomes a pattern that matches it alone, with the regular
  # expression's own characters escaped.
  set(special "([][+.*()^$?|\\{}])")
  string(REGEX REPLACE "${special}" "\\\\\\1" root "${CPACK_VEXMARL_SOURCE_DIR}")
  set(ignore "^${root}/\\.git(/|$)")
  if(git AND EXISTS "${CPACK_VEXMARL_SOURCE_DIR}/.git")
    execute_process(COMMAND "${git}" -c core.quotePath=false ls-files --others --directory
                    WORKING_DIRECTORY "${CPACK_VEXMARL_SOURCE_DIR}" OUTPUT_VARIABLE others
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "git ls-files failed in ${CPACK_VEXMARL_SOURCE_DIR}")
    endif()
    string(REPLACE ";" "\\;" others "${others}")
    string(REPLACE "\n" ";" others "${others}")
    foreach(path IN LISTS others)
      if(NOT path STREQUAL "")
        string(REGEX REPLACE "${special}" "\\\\\\1" path "${path}")
        string(REGEX REPLACE "/$" "" path "${path}")
        list(APPEND ignore "^${root}/${path}(/|$)")
      endif()
    endforeach()
  else()
    list(APPEND ignore "/build[^/]*/" "~$" "\\.swp$")
  endif()
  set(CPACK_IGNORE_FILES "${ignore}")
  # The commit the archive is of, in a file at its top, from which a build
  # of the unpacked archive knows it. It is made outside the tree, where
  # no pattern above leaves it out; an unpacked archive's own is taken
  # with the rest of its files.
  set(held FALSE)
  if(NOT (git AND EXISTS "${CPACK_VEXMARL_SOURCE_DIR}/.git") AND EXISTS "${CPACK_VEXMARL_SOURCE_DIR}/COMMIT")
    set(held TRUE)
  endif()
  if(NOT CPACK_VEXMARL_COMMIT STREQUAL "" AND NOT held)
    set(stage "${CPACK_VEXMARL_COMMIT_STAGE}")
    file(REMOVE_RECURSE "${stage}")
    file(WRITE "${stage}/COMMIT" "${CPACK_VEXMARL_COMMIT}\n")
    file(CHMOD "${stage}/COMMIT" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CPACK_INSTALLED_DIRECTORIES "${stage}" "/")
    list(APPEND CPACK_POST_BUILD_SCRIPTS "${CPACK_VEXMARL_SOURCE_DIR}/cmake/cpack-unstage.cmake")
  endif()
endif()
