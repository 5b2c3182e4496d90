# End-to-end tests of the kelvane tool, the examples and the installation: pytest files run
# by Debian's python3, each program under the virtual camera runner.
set(KELVANE_PYTEST_ENV
  KELVANE_TOOL=$<TARGET_FILE:kelvane_tool>
  KELVANE_VIRTUAL_CAMERA=$<TARGET_FILE:kelvane-virtual-camera>
  KELVANE_EXAMPLE_C=$<TARGET_FILE:kelvane-example-c>
  KELVANE_EXAMPLE_CPP=$<TARGET_FILE:kelvane-example-cpp>
  KELVANE_BUILD_DIR=${CMAKE_BINARY_DIR}
  KELVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  KELVANE_CMAKE=${CMAKE_COMMAND}
  KELVANE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}
  KELVANE_INSTALL_LIBDIR=${CMAKE_INSTALL_LIBDIR}
  KELVANE_VENDOR_HEX=${KELVANE_UDEV_VENDOR}
  KELVANE_PRODUCT_HEX=${KELVANE_UDEV_PRODUCT}
  KELVANE_SANITIZE=${KELVANE_SANITIZE}
  TMPDIR=/tmp)

# kelvane_tool_test(<suite> [kelvane_add_pytest options]): the ctest tool_<suite> runs
# test_<suite>.py of this folder (10 minutes at most unless TIMEOUT says otherwise).
function(kelvane_tool_test suite)
  kelvane_add_pytest(NAME tool_${suite} FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/test_${suite}.py
                     ENVIRONMENT ${KELVANE_PYTEST_ENV} TIMEOUT 600 ${ARGN})
endfunction()

kelvane_tool_test(list_info)      # kelvane list and kelvane info
kelvane_tool_test(settings)       # kelvane set, and the settings a capture makes
kelvane_tool_test(outputs)        # what a capture writes, in every format
kelvane_tool_test(capture_ends)   # how a capture ends and what it leaves behind
kelvane_tool_test(capture_swmr)   # HDF5 captures followed live and kept through a kill or a full disk
kelvane_tool_test(messages)       # what the tool says, and its exit statuses
kelvane_tool_test(open_failures)  # a camera that cannot be opened, explained alike by every command
kelvane_tool_test(readme)         # the README's examples
kelvane_tool_test(examples)       # the C and C++ examples
kelvane_tool_test(install)        # cmake --install, pkg-config, find_package, the manual pages
kelvane_tool_test(line_rate)      # the camera's FIFO, and the transfer length chosen from the line rate
# The full USB 2.0 rate through the virtual camera needs the machine's cores to itself.
set_tests_properties(tool_line_rate PROPERTIES RUN_SERIAL TRUE)
kelvane_tool_test(spectra)        # kelvane calibrate and kelvane spectrum against known truth
# kelvane view: its HTTP API and WebSocket, the page in headless Chromium, and its transport
# (limits, time-outs, refused upgrades, HTTPS) at the socket level.
kelvane_tool_test(view TIMEOUT 900)
kelvane_tool_test(view_page TIMEOUT 900 REQUIRES_PROGRAMS chromium chromedriver REQUIRES_MODULES selenium)
kelvane_tool_test(view_transport TIMEOUT 900)
kelvane_tool_test(view_restore TIMEOUT 900 REQUIRES_PROGRAMS chromium chromedriver REQUIRES_MODULES selenium)

# The parts of kelvane view that need no camera and no network, tested directly in the
# view's own library.
add_executable(kelvane_view_unit_tests ${CMAKE_CURRENT_LIST_DIR}/test_view_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_view_http.cpp)
target_link_libraries(kelvane_view_unit_tests PRIVATE kelvane_view GTest::gtest GTest::gtest_main)
gtest_discover_tests(kelvane_view_unit_tests DISCOVERY_TIMEOUT 60)

# The camera layer's transfer-length rule, against the cases the Python package shares.
add_executable(kelvane_camera_unit_tests ${CMAKE_CURRENT_LIST_DIR}/test_transfer_length.cpp)
target_link_libraries(kelvane_camera_unit_tests PRIVATE kelvane_camera GTest::gtest GTest::gtest_main)
target_compile_definitions(kelvane_camera_unit_tests PRIVATE
  KELVANE_TRANSFER_LENGTH_CASES="${CMAKE_SOURCE_DIR}/tests/support/transfer_lengths.json")
gtest_discover_tests(kelvane_camera_unit_tests DISCOVERY_TIMEOUT 60)
