# Manual pages of the tools, made from their --help by help2man when they are built:
# kelvane(1), one kelvane-<subcommand>(1) for every subcommand that `kelvane --help` lists
# (so a new subcommand or option gets its page without a change here), and
# kelvane-virtual-camera(1). What --help cannot say goes into docs/man/<page>.h2m (help2man's
# include format), added to that page. Installed with the tools under share/man/man1,
# compressed (gzip -9n) as Debian ships manual pages; build/man/man1 holds both forms.
find_program(KELVANE_HELP2MAN help2man)
if(NOT KELVANE_HELP2MAN)
  message(STATUS "help2man not found: no manual pages (Debian package help2man)")
  return()
endif()
if(NOT TARGET kelvane_tool AND NOT TARGET kelvane-virtual-camera)
  return()
endif()

find_program(KELVANE_GZIP gzip REQUIRED)
set(KELVANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(KELVANE_MAN_EXTRA_DIR ${PROJECT_SOURCE_DIR}/docs/man)
set(_man_args -DHELP2MAN=${KELVANE_HELP2MAN} -DGZIP=${KELVANE_GZIP} -DOUT=${KELVANE_MAN_DIR}/man1
              -DEXTRA=${KELVANE_MAN_EXTRA_DIR}
              -DWORK=${CMAKE_BINARY_DIR}/man-work -DVERSION=${PROJECT_VERSION})
if(IS_ABSOLUTE "${KELVANE_UDEV_RULES_DIR}")
  list(APPEND _man_args -DUDEV_RULE=${KELVANE_UDEV_RULES_DIR}/70-kelvane.rules)
else()
  list(APPEND _man_args -DUDEV_RULE=${CMAKE_INSTALL_PREFIX}/${KELVANE_UDEV_RULES_DIR}/70-kelvane.rules)
endif()
file(GLOB _man_extras CONFIGURE_DEPENDS ${KELVANE_MAN_EXTRA_DIR}/*.h2m)
set(_man_depends ${CMAKE_CURRENT_LIST_DIR}/GenerateManPages.cmake ${_man_extras})
foreach(_program kelvane_tool kelvane-virtual-camera)
  if(TARGET ${_program})
    string(MAKE_C_IDENTIFIER ${_program} _var)
    string(TOUPPER ${_var} _var)
    list(APPEND _man_args -D${_var}=$<TARGET_FILE:${_program}>)
    list(APPEND _man_depends ${_program})
  endif()
endforeach()

add_custom_command(OUTPUT ${KELVANE_MAN_DIR}/man1.stamp
  COMMAND ${CMAKE_COMMAND} ${_man_args} -P ${CMAKE_CURRENT_LIST_DIR}/GenerateManPages.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${KELVANE_MAN_DIR}/man1.stamp
  DEPENDS ${_man_depends}
  COMMENT "Generating manual pages with help2man" VERBATIM)
add_custom_target(kelvane_manpages ALL DEPENDS ${KELVANE_MAN_DIR}/man1.stamp)
install(DIRECTORY ${KELVANE_MAN_DIR}/man1 DESTINATION ${CMAKE_INSTALL_MANDIR}
        COMPONENT tools FILES_MATCHING PATTERN "*.1.gz")
