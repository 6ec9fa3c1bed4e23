# Run by cpack once the source archive is made: the folder outside the
# tree where its COMMIT file was made goes, so that no build leaves it.
if(NOT CPACK_VEXMARL_COMMIT_STAGE STREQUAL "")
  file(REMOVE_RECURSE "${CPACK_VEXMARL_COMMIT_STAGE}")
endif()
