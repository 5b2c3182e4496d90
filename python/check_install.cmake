cmake_minimum_required(VERSION 3.25)
# Installs the build into a scratch prefix and imports the installed package with Debian's
# python3: it must load the library that was installed with it.
# -DBUILD_DIR=... -DPREFIX=... -DPYTHON=... -DSITEDIR=lib/python3.X/dist-packages
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PREFIX}/${SITEDIR}
          ${PYTHON} -B -c "import kelvane; print(kelvane.__file__); print(kelvane.lib.path); print(kelvane.library_version())"
  WORKING_DIRECTORY ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "import of the installed package failed: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
list(GET lines 0 package)
list(GET lines 1 library)
list(GET lines 2 version)
if(NOT package STREQUAL "${PREFIX}/${SITEDIR}/kelvane/__init__.py")
  message(FATAL_ERROR "imported ${package}, not the installed package")
endif()
file(GLOB installed_libs ${PREFIX}/lib*/libkelvane.so.1 ${PREFIX}/lib/*/libkelvane.so.1)
if(NOT installed_libs OR NOT library IN_LIST installed_libs)
  message(FATAL_ERROR "loaded ${library}, not the installed library (${installed_libs})")
endif()
if(NOT version STREQUAL "259")
  message(FATAL_ERROR "library version ${version}")
endif()
message(STATUS "installed package ${package} loads ${library}")
