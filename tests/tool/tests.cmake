# End-to-end tests of the kelvane tool, the examples and the installation: pytest files run
# by Debian's python3, each program under the virtual camera runner.
set(KELVANE_PYTEST ${KELVANE_PYTHON} -m pytest -p no:cacheprovider -q)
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
  TMPDIR=/tmp)
foreach(suite list_info set errors messages busy open_failures readme capture capture_edges capture_features capture_hdf5 line_rate examples install)
  add_test(NAME tool_${suite}
    COMMAND ${CMAKE_COMMAND} -E env ${KELVANE_PYTEST_ENV}
            ${KELVANE_PYTEST} ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py)
  set_tests_properties(tool_${suite} PROPERTIES TIMEOUT 600)
endforeach()
# The full USB 2.0 rate through the virtual camera needs the machine's cores to itself.
set_tests_properties(tool_line_rate PROPERTIES RUN_SERIAL TRUE)

# kelvane view: its HTTP API and WebSocket, and the page in headless Chromium.
foreach(suite view view_page view_restore)
  add_test(NAME tool_${suite}
    COMMAND ${CMAKE_COMMAND} -E env ${KELVANE_PYTEST_ENV}
            ${KELVANE_PYTEST} ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py)
  set_tests_properties(tool_${suite} PROPERTIES TIMEOUT 900)
endforeach()

# The parts of kelvane view that need no camera and no network, tested directly in the
# view's own library.
add_executable(kelvane_view_unit_tests ${CMAKE_CURRENT_LIST_DIR}/test_view_parts.cpp)
target_link_libraries(kelvane_view_unit_tests PRIVATE kelvane_view GTest::gtest GTest::gtest_main)
gtest_discover_tests(kelvane_view_unit_tests DISCOVERY_TIMEOUT 60)

# The camera layer's transfer-length rule, against the cases the Python package shares.
add_executable(kelvane_camera_unit_tests ${CMAKE_CURRENT_LIST_DIR}/test_transfer_length.cpp)
target_link_libraries(kelvane_camera_unit_tests PRIVATE kelvane_camera GTest::gtest GTest::gtest_main)
target_compile_definitions(kelvane_camera_unit_tests PRIVATE
  KELVANE_TRANSFER_LENGTH_CASES="${CMAKE_SOURCE_DIR}/tests/support/transfer_lengths.json")
gtest_discover_tests(kelvane_camera_unit_tests DISCOVERY_TIMEOUT 60)
