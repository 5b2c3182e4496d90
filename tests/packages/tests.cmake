# The Debian packages: packages_build runs `cpack -G DEB` and checks the packages;
# packages_install (root only, else skipped) installs them with dpkg, builds the C example
# against them, runs it under the installed virtual camera and removes them again. It changes
# /usr, so nothing runs beside it.
#
# The packages come from this build itself when it is configured as they are built (prefix
# /usr, RelWithDebInfo, KELVANE_DISTRIBUTION_FLAGS, every packaged part built: the normal build
# of scripts/test.sh); otherwise packages_build first configures and builds a tree of its own
# that way (without tests and benchmarks, which no package holds).
set(_as_packaged TRUE)
foreach(_setting KELVANE_DISTRIBUTION_FLAGS KELVANE_BUILD_TOOLS KELVANE_BUILD_SIM KELVANE_BUILD_PYTHON
                 KELVANE_BUILD_GSTREAMER KELVANE_BUILD_TANGO KELVANE_BUILD_SPECTRA)
  if(NOT ${_setting})
    set(_as_packaged FALSE)
  endif()
endforeach()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR NOT CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR KELVANE_SANITIZE)
  set(_as_packaged FALSE)
endif()
# The recording library's package, where the tree has the library.
if(TARGET kelvane_capture)
  set(_capture TRUE)
else()
  set(_capture FALSE)
endif()
if(_as_packaged)
  set(_package_tree ${CMAKE_BINARY_DIR})
else()
  set(_package_tree ${CMAKE_BINARY_DIR}/packages-test)
endif()
set(_env
  KELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  KELVANE_PACKAGE_TREE=${_package_tree}
  KELVANE_PACKAGE_TREE_IS_THIS_BUILD=${_as_packaged}
  KELVANE_PACKAGE_CAPTURE=${_capture}
  KELVANE_CMAKE=${CMAKE_COMMAND}
  KELVANE_CPACK=${CMAKE_CPACK_COMMAND}
  KELVANE_VERSION=${PROJECT_VERSION}
  KELVANE_USB_VENDOR_ID=${KELVANE_USB_VENDOR_ID}
  KELVANE_USB_PRODUCT_ID=${KELVANE_USB_PRODUCT_ID}
  KELVANE_CONFIRMATION_KEY=${KELVANE_CONFIRMATION_KEY}
  TMPDIR=/tmp)
# Debian's own python3, by name: the packages install the package for it.
foreach(_step build install)
  # A skip (not root, or the packages are installed already) shows as skipped.
  kelvane_add_pytest(NAME packages_${_step} PYTHON /usr/bin/python3
                     FILES ${CMAKE_CURRENT_LIST_DIR}/test_package_${_step}.py ENVIRONMENT ${_env}
                     REQUIRES_PROGRAMS dpkg-shlibdeps)
endforeach()
set_tests_properties(packages_build PROPERTIES TIMEOUT 1800 FIXTURES_SETUP kelvane_packages)
set_tests_properties(packages_install PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED kelvane_packages
                     RUN_SERIAL TRUE RESOURCE_LOCK system_packages)
