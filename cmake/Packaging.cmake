# Debian packages, made by `cpack -G DEB` in the build directory from the install rules and
# their components (no second description of what goes where). Each package is one
# kelvane_package() row at the end of this file: its component, name, section, summary,
# description and what it needs. Every package gets /usr/share/doc/<package>/copyright and
# changelog.gz; the binaries are stripped and their debug information goes into a
# <package>-dbgsym package (.ddeb) beside each package that holds any.
#
# Dependencies on other packages come from the binaries (dpkg-shlibdeps), plus what they
# load at run time; the packages of this build depend on each other at the same version.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages in Debian's layout, and with the
# distribution's compiler flags (dpkg-buildflags) as the package test does.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages (cpack -G DEB) of this build install under "
                 "${CMAKE_INSTALL_PREFIX}; configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's layout")
endif()

set(KELVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/packaging)
set(KELVANE_PACKAGING_BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The changelog (Debian's format) is the record of the releases: its newest entry names
# the version, which must be the project's, and the project's packaging address, which is
# the packages' maintainer unless the distributor gives another.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KELVANE_PACKAGING_DIR}/changelog)
file(STRINGS ${KELVANE_PACKAGING_DIR}/changelog _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
  message(FATAL_ERROR "${KELVANE_PACKAGING_DIR}/changelog does not start with an entry: ${_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The newest entry of ${KELVANE_PACKAGING_DIR}/changelog is for ${CMAKE_MATCH_1}, "
                      "the project is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} "
                      "(dch -c cmake/packaging/changelog -v ${PROJECT_VERSION})")
endif()
file(STRINGS ${KELVANE_PACKAGING_DIR}/changelog _changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" _project_maintainer "${_changelog_trailer}")
set(KELVANE_PACKAGE_MAINTAINER "${_project_maintainer}" CACHE STRING
    "Maintainer field of the Debian packages, \"Name <address>\" (default: the project's packaging address)")

# Compressed as Debian ships changelogs: gzip -9n (no name or time stamp, so the same bytes
# every time).
find_program(KELVANE_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY ${KELVANE_PACKAGING_BINARY_DIR})
execute_process(COMMAND ${KELVANE_GZIP} -9n -c ${KELVANE_PACKAGING_DIR}/changelog
                OUTPUT_FILE ${KELVANE_PACKAGING_BINARY_DIR}/changelog.gz RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed (${_rc})")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Install with the real prefix and DESTDIR, so that what the install scripts write (the
# Python package's library directory) names the installed paths, not the staging ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL "")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvane)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools and the plugin need the libraries of this build; dpkg-shlibdeps finds them here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/spectra)
# A shlibs file (for packages built against this one) in the package that holds the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped binaries; the debug information, split off by build ID, in <package>-dbgsym,
# completed after the build (documentation, md5sums) by CompleteDebugPackages.cmake.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# CPack's ldconfig scripts taken out of the library packages: dpkg's trigger runs ldconfig.
set(CPACK_POST_BUILD_SCRIPTS ${KELVANE_PACKAGING_DIR}/CompleteDebugPackages.cmake
                             ${KELVANE_PACKAGING_DIR}/LdconfigByTrigger.cmake)
# Maintainer scripts 0755, other control files 0644, as dpkg expects them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each component's CPACK_COMPONENT_<C>_DEPENDS becomes "Depends: <package> (= version)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# A text as the lines of a Debian description: words filled to at most 72 columns.
function(kelvane_fill_text text out)
  string(REGEX REPLACE "[ \n]+" ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 72)
      string(APPEND lines "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  set(${out} "${lines}${line}" PARENT_SCOPE)
endfunction()

# One Debian package: the install component it is made of, then
#   NAME, SECTION          the package's name and archive section
#   SUMMARY                its one line (what `dpkg -l` shows); DESCRIPTION, the paragraph
#   NEEDS                  the components of this build it depends on (at the same version)
#   DEPENDS, SUGGESTS      other packages that it loads at run time or that help it
#   DOCS, EXAMPLES         files for /usr/share/doc/<package>/ and its examples/
#   CONTROL                maintainer scripts and triggers (configured; the name after the
#                          first '.' is the control file's: libkelvane1.postinst.in -> postinst)
#   WHEN                   the options of which one at least builds what the package holds
function(kelvane_package component)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SECTION;SUMMARY;DESCRIPTION;DEPENDS;SUGGESTS"
                        "NEEDS;DOCS;EXAMPLES;CONTROL;WHEN")
  if(arg_WHEN)
    set(built FALSE)
    foreach(option IN LISTS arg_WHEN)
      if(${option})
        set(built TRUE)
      endif()
    endforeach()
    if(NOT built)
      return()
    endif()
  endif()
  string(TOUPPER ${component} c)
  kelvane_fill_text("${arg_DESCRIPTION}" description)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${arg_NAME} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_DESCRIPTION "${arg_SUMMARY}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${c}_DEPENDS ${arg_NEEDS} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${arg_DEPENDS}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SUGGESTS "${arg_SUGGESTS}" PARENT_SCOPE)

  set(controls "")
  foreach(template IN LISTS arg_CONTROL)
    get_filename_component(name ${template} NAME)
    string(REGEX REPLACE "^[^.]*\\.([^.]+).*$" "\\1" name "${name}")
    set(control ${KELVANE_PACKAGING_BINARY_DIR}/${arg_NAME}/${name})
    configure_file(${KELVANE_PACKAGING_DIR}/${template} ${control} @ONLY)
    list(APPEND controls ${control})
  endforeach()
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA "${controls}" PARENT_SCOPE)

  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${arg_NAME})
  install(FILES ${KELVANE_PACKAGING_DIR}/copyright ${KELVANE_PACKAGING_BINARY_DIR}/changelog.gz ${arg_DOCS}
          DESTINATION ${doc} COMPONENT ${component})
  if(arg_EXAMPLES)
    install(PROGRAMS ${arg_EXAMPLES} DESTINATION ${doc}/examples COMPONENT ${component})
  endif()
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
endfunction()

# A library's symbols file: each function of its public header (the lines that start with
# API, functions named PREFIX...) under the version node of its linker map (Base for a map
# without one), since the first release (the changelog's oldest entry), so that packages
# built against the library depend on the oldest version that has what they call. A function
# added in a later release needs that release's version instead.
file(STRINGS ${KELVANE_PACKAGING_DIR}/changelog _releases REGEX "^[a-z0-9.+-]+ \\(")
list(GET _releases -1 _first_release)
string(REGEX REPLACE "^[^(]+\\(([^)]+)\\).*$" "\\1" _first_release "${_first_release}")
function(kelvane_symbols header api prefix map out)
  file(STRINGS ${map} node LIMIT_COUNT 1 REGEX "^[A-Z0-9_]+ {")
  string(REGEX REPLACE " {.*$" "" node "${node}")
  set(symbols "")
  if(node)
    set(symbols " ${node}@${node} ${_first_release}\n")
  else()
    set(node Base)
  endif()
  file(STRINGS ${header} lines REGEX "^${api} ")
  foreach(line IN LISTS lines)
    if(line MATCHES "[ *](${prefix}[a-z0-9_]+)\\(")
      string(APPEND symbols " ${CMAKE_MATCH_1}@${node} ${_first_release}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n$" "" symbols "${symbols}")
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()
kelvane_symbols(${PROJECT_SOURCE_DIR}/include/kelvane.h KELVANE_API ls_ ${PROJECT_SOURCE_DIR}/cmake/kelvane.map
                KELVANE_SYMBOLS)
kelvane_symbols(${PROJECT_SOURCE_DIR}/spectra/include/kelvane_spectra.h KSP_API ksp_
                ${PROJECT_SOURCE_DIR}/spectra/kelvane_spectra.map KELVANE_SPECTRA_SYMBOLS)
# The recording library (libkelvane-capture.so.1, the HDF5 writer of `kelvane capture` behind
# a C face), where the tree has it.
set(KELVANE_CAPTURE_DIR ${PROJECT_SOURCE_DIR}/tools/kelvane/capture_library)
if(TARGET kelvane_capture)
  set(KELVANE_PACKAGE_CAPTURE ON)
  kelvane_symbols(${KELVANE_CAPTURE_DIR}/include/kelvane_capture.h KCAP_API kcap_
                  ${KELVANE_CAPTURE_DIR}/kelvane_capture.map KELVANE_CAPTURE_SYMBOLS)
else()
  set(KELVANE_PACKAGE_CAPTURE OFF)
endif()

kelvane_package(runtime NAME libkelvane1 SECTION libs
  SUMMARY "driver library for USB line-scan cameras"
  DESCRIPTION "libkelvane lists and opens USB line-scan cameras, streams their line data into
    a ring buffer on a background thread and sets up the sensor head, the ADC, the I2C bridge
    and the camera's second controller. This package holds the shared library and the udev
    rule that gives the user at the seat and the group plugdev access to the cameras."
  CONTROL library.triggers libkelvane1.symbols.in libkelvane1.postinst.in libkelvane1.postrm.in)

kelvane_package(spectra NAME libkelvane-spectra1 SECTION libs
  SUMMARY "spectra from the lines of USB line-scan cameras"
  DESCRIPTION "libkelvane-spectra turns the lines of a line-scan camera behind a grating into
    spectra: dark subtraction, nonlinearity correction, averaging, smoothing, transmittance and
    absorbance, emission peaks, the wavelength calibration from a lamp and the camera file that
    keeps it. The kelvane tool, its GStreamer source and its Python package share it. This
    package holds the shared library."
  CONTROL library.triggers libkelvane-spectra1.symbols.in)

kelvane_package(dev NAME libkelvane-dev SECTION libdevel NEEDS runtime spectra
  SUMMARY "driver library for USB line-scan cameras - development files"
  DESCRIPTION "The C headers of libkelvane and of libkelvane-spectra, the links to their shared
    libraries, the pkg-config file kelvane.pc and the CMake package kelvane (target
    kelvane::kelvane), for building programs that use USB line-scan cameras and their
    spectra.")

# Loaded at run time, so not seen in the binaries: the plot driver of the profile output and
# umockdev's preload library, which the virtual camera puts under the program it runs.
kelvane_package(tools NAME kelvane-tools SECTION science NEEDS runtime WHEN KELVANE_BUILD_TOOLS KELVANE_BUILD_SIM
  SUMMARY "command-line tool and virtual camera for USB line-scan cameras"
  DESCRIPTION "kelvane lists, inspects and configures USB line-scan cameras and captures their
    lines into raw, CSV, PNG and HDF5 files or shows them live in a web browser.
    kelvane-virtual-camera runs any program against virtual cameras on an emulated USB bus,
    through the real libusb."
  DEPENDS "plplot-driver-cairo, umockdev"
  DOCS ${PROJECT_SOURCE_DIR}/README.md)

# Loaded by the Python package's kelvane.recording (and through it by the Tango server); no
# development files: nothing builds against it.
kelvane_package(capture NAME libkelvane-capture1 SECTION libs WHEN KELVANE_PACKAGE_CAPTURE
  SUMMARY "HDF5 recording of the lines of USB line-scan cameras"
  DESCRIPTION "libkelvane-capture writes the lines of a line-scan camera into the HDF5 file that
    kelvane capture writes, for programs that cannot link the tool: the kelvane Python package
    and through it the Tango device server. This package holds the shared library."
  CONTROL library.triggers libkelvane-capture1.symbols.in)

# The example plots with matplotlib, hence the suggestion. The package loads the libraries.
if(KELVANE_PACKAGE_CAPTURE)
  set(_python_needs runtime spectra capture)
else()
  set(_python_needs runtime spectra)
endif()
kelvane_package(python NAME python3-kelvane SECTION python NEEDS ${_python_needs} WHEN KELVANE_BUILD_PYTHON
  SUMMARY "Python 3 interface to the libkelvane camera library"
  DESCRIPTION "The kelvane package gives libkelvane's USB line-scan cameras to Python 3
    (through ctypes), with their line data as numpy arrays."
  DEPENDS "python3, python3-numpy" SUGGESTS python3-matplotlib
  EXAMPLES ${PROJECT_SOURCE_DIR}/python/examples/plot_profile.py
  # Python writes byte code next to the package when root imports it; the script removes
  # it with the package, so that removing leaves nothing behind.
  CONTROL python3-kelvane.prerm.in)

# The line length from the camera file, through the spectra library.
kelvane_package(gstreamer NAME gstreamer1.0-kelvane SECTION video NEEDS runtime spectra WHEN KELVANE_BUILD_GSTREAMER
  SUMMARY "GStreamer source for USB line-scan cameras"
  DESCRIPTION "The element kelvanesrc gives a camera's line data as GRAY16_LE video frames of
    consecutive lines, time-stamped at their first line, for GStreamer pipelines (one camera
    per process), as wide as the camera file says.")

# The server's modules under /usr/share/kelvane-tango, over the kelvane Python package (which
# brings the recording library).
kelvane_package(tango NAME kelvane-tango SECTION science NEEDS python WHEN KELVANE_BUILD_TANGO
  SUMMARY "Tango device server for USB line-scan cameras"
  DESCRIPTION "kelvane-tango serves a line-scan camera as a Tango device of class
    KelvaneCamera: its settings as attributes with the sensor's limits, its latest spectrum with
    change and data-ready events, dark and reference, HDF5 recording, and the return of a camera
    that was unplugged. One server instance per camera."
  DEPENDS "python3, python3-numpy, python3-tango"
  # Python writes byte code beside the modules when root runs the server.
  CONTROL kelvane-tango.prerm.in)

include(CPack)
