# The manual page as plain text, for the zips, where no man is to be had,
# and beside the page in the tarballs: rendered by groff in ASCII, 72
# columns wide, with no bold or underline, and CR LF line ends (LF ones
# with the third argument LF). Any groff warning is a failure.
#
# In the build: include(cmake/manual.cmake), then
#   vexmarl_manual_text(PAGE TEXT [LF])
# From a script: cmake -DPAGE=vexmarl.1 -DTEXT=MANUAL.TXT [-DEOL=LF] -P cmake/manual.cmake

function(vexmarl_manual_text page text)
  find_program(VEXMARL_GROFF groff)
  if(NOT VEXMARL_GROFF)
    message(FATAL_ERROR "The manual as text, in the zips and tarballs, needs groff to render it")
  endif()
  execute_process(COMMAND ${VEXMARL_GROFF} -man -Tascii -rLL=72n -P-cbou ${page}
                  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(failed OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff could not render ${page} as text: ${warnings}")
  endif()
  if(NOT ARGV2 STREQUAL "LF")
    string(REPLACE "\n" "\r\n" rendered "${rendered}")
  endif()
  file(WRITE ${text} "${rendered}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vexmarl_manual_text(${PAGE} ${TEXT} "${EOL}")
endif()
