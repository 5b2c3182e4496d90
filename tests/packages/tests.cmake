# The Debian packages: packages_build configures a tree of its own for the prefix /usr (the
# library, the virtual camera, the tools and the Python package; normal build), runs
# `cpack -G DEB` there and checks the packages; packages_install (root only, else skipped)
# installs them with dpkg, builds the C example against them, runs it under the installed
# virtual camera and removes them again. It changes /usr, so nothing runs beside it.
set(_env
  KELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  KELVANE_PACKAGE_TREE=${CMAKE_BINARY_DIR}/packages-test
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
