# KELVANE_DISTRIBUTION_FLAGS: compile and link with the flags of a Debian package build
# (dpkg-buildflags, every hardening feature on), as the Debian packages are built. The
# normal build of scripts/test.sh has them, so that its binaries are the packages' and the
# package test makes the packages from that build rather than from a second one.
option(KELVANE_DISTRIBUTION_FLAGS
       "Compile and link with Debian's package build flags (dpkg-buildflags, hardening=+all)" OFF)
if(NOT KELVANE_DISTRIBUTION_FLAGS)
  return()
endif()
if(KELVANE_SANITIZE)
  message(FATAL_ERROR "KELVANE_DISTRIBUTION_FLAGS is for the build of the packages, which carry no "
                      "sanitizer (and _FORTIFY_SOURCE does not go with one): leave KELVANE_SANITIZE empty")
endif()
find_program(KELVANE_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
# From the source directory: the file prefix map names it.
foreach(_key CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${KELVANE_DPKG_BUILDFLAGS} --get ${_key}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _flags_${_key}
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${_key} failed (${_rc})")
  endif()
endforeach()
string(APPEND CMAKE_C_FLAGS " ${_flags_CFLAGS} ${_flags_CPPFLAGS}")
string(APPEND CMAKE_CXX_FLAGS " ${_flags_CXXFLAGS} ${_flags_CPPFLAGS}")
foreach(_kind EXE SHARED MODULE)
  string(APPEND CMAKE_${_kind}_LINKER_FLAGS " ${_flags_LDFLAGS}")
endforeach()
