# The GStreamer element: pipelines of gst-launch-1.0 and of python3-gst-1.0 under the virtual
# camera, with the build's plugin and a registry file of the build tree (the user's stays
# untouched); and the plugin's parts that need no GStreamer, directly.
add_test(NAME gst_element
  COMMAND ${CMAKE_COMMAND} -E env
          KELVANE_VIRTUAL_CAMERA=$<TARGET_FILE:kelvane-virtual-camera>
          KELVANE_PYTHON=${KELVANE_PYTHON}
          GST_PLUGIN_PATH=$<TARGET_FILE_DIR:gstkelvane>
          GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry.bin
          TMPDIR=/tmp
          ${KELVANE_PYTHON} -m pytest -p no:cacheprovider -q -rs ${CMAKE_CURRENT_LIST_DIR}/test_gst.py)
set_tests_properties(gst_element PROPERTIES TIMEOUT 600 SKIP_REGULAR_EXPRESSION "SKIPPED \\[")

add_executable(kelvane_gst_unit_tests ${CMAKE_CURRENT_LIST_DIR}/test_gst_parts.cpp)
target_link_libraries(kelvane_gst_unit_tests PRIVATE kelvane_gst_parts GTest::gtest GTest::gtest_main)
gtest_discover_tests(kelvane_gst_unit_tests DISCOVERY_TIMEOUT 60)
