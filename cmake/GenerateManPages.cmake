# Writes the manual pages into OUT, each as PAGE.1 and PAGE.1.gz (cmake -P; see
# KelvaneManPages.cmake). Inputs: HELP2MAN, GZIP, OUT, WORK (scratch directory), VERSION,
# EXTRA (the directory of PAGE.h2m files with sections of their own), and the programs that
# were built: KELVANE_TOOL (kelvane) and KELVANE_VIRTUAL_CAMERA; UDEV_RULE, the installed
# udev rule.

# The pages come from running the programs for their --help; in a sanitizer build the
# tests check the programs, this run only reads their text.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
set(ENV{LSAN_OPTIONS} "detect_leaks=0")
set(ENV{TSAN_OPTIONS} "report_bugs=0")

file(REMOVE_RECURSE "${OUT}" "${WORK}")
file(MAKE_DIRECTORY "${OUT}" "${WORK}")

# help2man names a page after the program it runs; a subcommand gets a small script named
# kelvane-<subcommand> that runs `kelvane <subcommand>`.
function(write_wrapper path command)
  file(WRITE "${path}" "#!/bin/sh\nexec ${command} \"$@\"\n")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endfunction()

# One page: name and short description, the program to run, extra sections (help2man's
# include format, "[SECTION]" lines followed by roff text), then those of EXTRA/page.h2m.
function(make_page page description program sections)
  set(include "${WORK}/${page}.h2m")
  string(REPLACE ".BR ${page} (1),\n" "" sections "${sections}")
  string(REPLACE ",\n.BR ${page} (1)\n" "\n" sections "${sections}")
  if(EXISTS "${EXTRA}/${page}.h2m")
    file(READ "${EXTRA}/${page}.h2m" extra)
    string(APPEND sections "${extra}")
  endif()
  file(WRITE "${include}" "${sections}")
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --section=1 --version-string=${VERSION}
            "--name=${description}" "--include=${include}" "--output=${OUT}/${page}.1" "${program}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed for ${page}: ${err}")
  endif()
  # No name or time stamp in the compressed page: the same bytes every time.
  execute_process(COMMAND "${GZIP}" -9n -c "${OUT}/${page}.1" OUTPUT_FILE "${OUT}/${page}.1.gz"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${page}")
  endif()
endfunction()

# The first letter of a --help description in lower case, as in a page's NAME line.
function(lower_first text out)
  string(SUBSTRING "${text}" 0 1 first)
  string(SUBSTRING "${text}" 1 -1 rest)
  string(TOLOWER "${first}" first)
  set(${out} "${first}${rest}" PARENT_SCOPE)
endfunction()

if(KELVANE_TOOL)
  execute_process(COMMAND "${KELVANE_TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kelvane --help failed (${rc})")
  endif()
  # "Subcommands:" then one "  name   description" line each.
  string(REGEX REPLACE ".*\nSubcommands:\n" "" listing "${help}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([a-z][a-z0-9-]*)  +(.+)$")
      list(APPEND names ${CMAKE_MATCH_1})
      lower_first("${CMAKE_MATCH_2}" description_${CMAKE_MATCH_1})
    elseif(line STREQUAL "")
      break()
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "kelvane --help lists no subcommands:\n${help}")
  endif()

  set(see_also ".BR kelvane (1)")
  foreach(name IN LISTS names)
    string(APPEND see_also ",\n.BR kelvane-${name} (1)")
  endforeach()
  string(APPEND see_also ",\n.BR kelvane-virtual-camera (1)\n")

  set(common
"[EXIT STATUS]
0 on success, 1 when the library or the camera reports a failure (the message names the
result code), 2 for bad arguments, 130 when Ctrl-C ends a capture, 143 when SIGTERM ends one.
[FILES]
.TP
.I ${UDEV_RULE}
gives the user at the seat and the group plugdev access to the cameras; a camera that may
not be opened is not listed.
[SEE ALSO]
${see_also}")

  string(REGEX MATCH "^kelvane: ([^\n]+)" _ "${help}")
  set(summary "${CMAKE_MATCH_1}")
  if(summary STREQUAL "")
    set(summary "USB line-scan cameras from the command line")
  endif()
  set(pages "")
  foreach(name IN LISTS names)
    list(APPEND pages ".BR kelvane-${name} (1)")
  endforeach()
  list(JOIN pages ",\n" page_list)
  make_page(kelvane "${summary}" "${KELVANE_TOOL}"
"[>DESCRIPTION]
.PP
Every subcommand takes \\-\\-help; \\-\\-index N or \\-\\-serial S chooses the camera
(default: the first listed). Each subcommand has its own page:
${page_list}.
${common}")

  foreach(name IN LISTS names)
    write_wrapper("${WORK}/kelvane-${name}" "'${KELVANE_TOOL}' ${name}")
    make_page(kelvane-${name} "${description_${name}}" "${WORK}/kelvane-${name}" "${common}")
  endforeach()
endif()

if(KELVANE_VIRTUAL_CAMERA)
  make_page(kelvane-virtual-camera "run a program against virtual line-scan cameras"
            "${KELVANE_VIRTUAL_CAMERA}"
"[ENVIRONMENT]
.TP
.B TMPDIR
holds the emulation's sockets; keep it short (e.g. /tmp), the socket path has a length limit.
[EXAMPLES]
.nf
kelvane-virtual-camera \\-\\- kelvane info
kelvane-virtual-camera \\-\\-cameras 2 \\-\\-serial A1 \\-\\-serial B2 \\-\\- ./my-app
kelvane-virtual-camera \\-\\-pattern spectrum \\-\\-pixels 2048 \\-\\-line-rate 1000 \\-\\- \\\\
    kelvane capture \\-\\-seconds 5 \\-\\-pixels 2048 \\-o scan.png
.fi
[SEE ALSO]
.BR kelvane (1)
")
endif()
