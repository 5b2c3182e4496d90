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
  KELVANE_SANITIZE=${KELVANE_SANITIZE}
  TMPDIR=/tmp)
foreach(suite list_info set errors messages busy readme capture capture_edges capture_features capture_hdf5 examples install)
  add_test(NAME tool_${suite}
    COMMAND ${CMAKE_COMMAND} -E env ${KELVANE_PYTEST_ENV}
            ${KELVANE_PYTEST} ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py)
  set_tests_properties(tool_${suite} PROPERTIES TIMEOUT 600)
endforeach()

# kelvane view: its HTTP API and WebSocket, the page in headless Chromium, and its transport
# (limits, time-outs, refused upgrades, HTTPS) at the socket level.
foreach(suite view view_page view_transport)
  add_test(NAME tool_${suite}
    COMMAND ${CMAKE_COMMAND} -E env ${KELVANE_PYTEST_ENV}
            ${KELVANE_PYTEST} ${CMAKE_CURRENT_LIST_DIR}/test_${suite}.py)
  set_tests_properties(tool_${suite} PROPERTIES TIMEOUT 900)
endforeach()

# The parts of kelvane view that need no camera and no network, tested directly.
find_package(Qt6 REQUIRED COMPONENTS Core Network)
find_package(nlohmann_json 3 CONFIG REQUIRED)
set(_view_dir ${CMAKE_SOURCE_DIR}/tools/kelvane/view)
add_executable(kelvane_view_unit_tests ${CMAKE_CURRENT_LIST_DIR}/test_view_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_view_http.cpp
  ${_view_dir}/AccessGuard.cpp ${_view_dir}/JsonBody.cpp ${_view_dir}/LineAssembler.cpp
  ${_view_dir}/MeanWindow.cpp ${_view_dir}/RowBuilder.cpp ${_view_dir}/SettingsRequest.cpp
  ${_view_dir}/StatusReport.cpp ${_view_dir}/ViewTypes.cpp ${_view_dir}/HttpRequestReader.cpp
  ${_view_dir}/HttpResponse.cpp ${_view_dir}/WebSocketCodec.cpp)
target_include_directories(kelvane_view_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/kelvane)
target_link_libraries(kelvane_view_unit_tests PRIVATE Qt6::Core Qt6::Network
  nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main)
gtest_discover_tests(kelvane_view_unit_tests DISCOVERY_TIMEOUT 60)
