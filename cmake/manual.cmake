# The manual page as plain text, for the zips, where no man is to be had,
# and beside the page in the tarballs: rendered by groff in ASCII, 72
# columns wide, with no bold or underline, and CR LF line ends (LF ones
# with the third argument LF). Any groff warning is a failure.
#
# Given a system (windows or dos), the text is that system's manual: the
# page with the parts that hold only elsewhere left out, its own usage
# line, and its own section first. The page marks such parts in comments,
# which man does not show:
#   .\" for posix windows {     the lines up to .\" } hold only on these
#   .\" }                       (blocks may nest)
#   .\"windows| LINE            LINE holds only on Windows (.\"dos| on DOS)
# The page itself, as man shows it, is the whole page, for every system.
#
# In the build: include(cmake/manual.cmake), then
#   vexmarl_manual_text(PAGE TEXT [LF|CRLF] [SYSTEM])
# From a script:
#   cmake -DPAGE=vexmarl.1 -DTEXT=MANUAL.TXT [-DEOL=LF] [-DSYSTEM=dos] -P cmake/manual.cmake

# The page for one system, from the whole page.
function(vexmarl_manual_for system page out)
  file(READ ${page} text)
  # A list of lines: the characters CMake's lists treat as their own are
  # kept out while they are one.
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REGEX MATCHALL "[^\n]*\n" lines "${text}")
  if(system STREQUAL "windows")
    set(own "WINDOWS")
  elseif(system STREQUAL "dos")
    set(own "MS-DOS")
  else()
    message(FATAL_ERROR "no manual for the system ${system}")
  endif()
  # The parts the page is put back together from, in this order: its
  # head (NAME, SYNOPSIS), the system's own section, and the rest.
  set(part0 "")
  set(part1 "")
  set(part2 "")
  set(part 0)
  # How deep the blocks go, and the depth of the one being left out (0:
  # none is).
  set(depth 0)
  set(dropped 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.\\\\\" for ([a-z ]+) {\n$")
      math(EXPR depth "${depth} + 1")
      string(REPLACE " " ";" systems "${CMAKE_MATCH_1}")
      list(FIND systems ${system} found)
      if(found LESS 0 AND dropped EQUAL 0)
        set(dropped ${depth})
      endif()
      continue()
    elseif(line MATCHES "^\\.\\\\\" }\n$")
      if(dropped EQUAL depth)
        set(dropped 0)
      endif()
      math(EXPR depth "${depth} - 1")
      continue()
    elseif(line MATCHES "^\\.\\\\\"([a-z]+)\\| (.*)$")
      if(NOT CMAKE_MATCH_1 STREQUAL system)
        continue()
      endif()
      set(line "${CMAKE_MATCH_2}")
    endif()
    if(NOT dropped EQUAL 0)
      continue()
    endif()
    if(line MATCHES "^\\.SH (.*)\n$")
      set(section "${CMAKE_MATCH_1}")
      if(section STREQUAL "${own}")
        set(part 1)
      elseif(part GREATER 0 OR NOT section MATCHES "^(NAME|SYNOPSIS)$")
        set(part 2)
      endif()
    endif()
    string(APPEND part${part} "${line}")
  endforeach()
  if(NOT depth EQUAL 0)
    message(FATAL_ERROR "${page}: a block for some systems is not closed")
  endif()
  set(text "${part0}${part1}${part2}")
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  file(WRITE ${out} "${text}")
endfunction()

function(vexmarl_manual_text page text)
  find_program(VEXMARL_GROFF groff)
  if(NOT VEXMARL_GROFF)
    message(FATAL_ERROR "The manual as text, in the zips and tarballs, needs groff to render it")
  endif()
  set(source ${page})
  if(NOT "${ARGV3}" STREQUAL "")
    set(source ${text}.1)
    vexmarl_manual_for(${ARGV3} ${page} ${source})
  endif()
  execute_process(COMMAND ${VEXMARL_GROFF} -man -Tascii -rLL=72n -P-cbou ${source}
                  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(failed OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff could not render ${page} as text: ${warnings}")
  endif()
  if(NOT "${source}" STREQUAL "${page}")
    file(REMOVE ${source})
  endif()
  if(NOT ARGV2 STREQUAL "LF")
    string(REPLACE "\n" "\r\n" rendered "${rendered}")
  endif()
  file(WRITE ${text} "${rendered}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  vexmarl_manual_text(${PAGE} ${TEXT} "${EOL}" "${SYSTEM}")
endif()
