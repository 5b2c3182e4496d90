# Debian packages, made by `cpack -G DEB` in the build directory from the install rules and
# their components (no second description of what goes where):
#
#   libkelvane1      component runtime: the shared library and the udev rule
#   libkelvane-dev   component dev:     header, .so link, kelvane.pc, CMake package
#   kelvane-tools    component tools:   kelvane, kelvane-virtual-camera, manual pages
#   python3-kelvane  component python:  the Python package and its example
#   gstreamer1.0-kelvane  component gstreamer: the GStreamer plugin (element kelvanesrc)
#
# Dependencies on other packages come from the binaries (dpkg-shlibdeps), plus what they
# load at run time; the packages of this build depend on each other at the same version.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages in Debian's layout.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages (cpack -G DEB) of this build install under "
                 "${CMAKE_INSTALL_PREFIX}; configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's layout")
endif()
set(KELVANE_PACKAGE_MAINTAINER "libkelvane maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library for USB line-scan cameras")
set(CPACK_PACKAGE_CONTACT "${KELVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Install with the real prefix and DESTDIR, so that what the install scripts write (the
# Python package's library directory) names the installed paths, not the staging ones.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
if(TARGET gstkelvane)
  list(APPEND CPACK_COMPONENTS_ALL gstreamer)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The tools need the library of this build; dpkg-shlibdeps finds it here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})

set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "driver library for USB line-scan cameras
libkelvane lists and opens USB line-scan cameras, streams their line data into a ring
buffer on a background thread and sets up the sensor head, the ADC, the I2C bridge and the
camera's second controller. This package holds the shared library and the udev rule that
gives the user at the seat and the group plugdev access to the cameras.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "driver library for USB line-scan cameras (development files)
The C header, the link to the shared library, the pkg-config file kelvane.pc and the CMake
package kelvane (target kelvane::kelvane).")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool and virtual camera for USB line-scan cameras
kelvane lists, inspects, configures and reads cameras from the command line;
kelvane-virtual-camera runs any program against virtual cameras on an emulated USB bus,
through the real libusb.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python interface to libkelvane
The kelvane package gives the library to Python 3 (ctypes), with line data as numpy arrays.")
set(CPACK_COMPONENT_GSTREAMER_DESCRIPTION "GStreamer source for USB line-scan cameras
The element kelvanesrc gives a camera's line data as GRAY16_LE video frames of consecutive
lines, time-stamped at their first line, for GStreamer pipelines (one camera per process).")

# Each component's CPACK_COMPONENT_<C>_DEPENDS becomes "Depends: <package> (= version)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_GSTREAMER_DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkelvane1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file (for packages built against this one) in the package that holds the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkelvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kelvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION science)
# Loaded at run time, so not seen in the binaries: the plot driver of the profile output and
# umockdev's preload library, which the virtual camera puts under the program it runs.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "plplot-driver-cairo, umockdev")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kelvane)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-matplotlib")  # the example plots
# Python writes byte code next to the package when root imports it; remove it with the
# package, so that removing leaves nothing behind.
configure_file(${CMAKE_CURRENT_LIST_DIR}/python3-kelvane.prerm.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/python/prerm @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/python/prerm)

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-kelvane)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)

include(CPack)
