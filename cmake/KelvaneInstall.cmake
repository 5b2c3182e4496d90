# Installation: the library with its SONAME links and headers (install(TARGETS) in the top
# level), a pkg-config file, a CMake package giving kelvane::kelvane, the tools and a udev
# rule for the configured vendor and product ID.
include(CMakePackageConfigHelpers)

set(KELVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelvane)
set(KELVANE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative paths are under the install prefix)")

# CMake package: find_package(kelvane) -> kelvane::kelvane
install(EXPORT kelvaneTargets NAMESPACE kelvane:: DESTINATION ${KELVANE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kelvaneConfig.cmake INSTALL_DESTINATION ${KELVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kelvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelvaneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kelvaneConfigVersion.cmake
        DESTINATION ${KELVANE_CMAKE_DIR} COMPONENT dev)

# pkg-config: kelvane.pc. The prefix is found from the file's own place (${pcfiledir}), so
# that the tree may be installed with `cmake --install --prefix P` or moved; absolute
# directories given for the library or the headers stay absolute.
set(KELVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(KELVANE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
set(KELVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _prefix_from_pc "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _prefix_from_pc "${_prefix_from_pc}")
  set(KELVANE_PC_PREFIX "\${pcfiledir}/${_prefix_from_pc}")
  set(KELVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KELVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kelvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kelvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# udev rule: the logged-in user (uaccess) and the plugdev group may open the cameras.
string(TOLOWER "${KELVANE_USB_VENDOR_ID}" _vid)
string(TOLOWER "${KELVANE_USB_PRODUCT_ID}" _pid)
string(REGEX REPLACE "^0x" "" _vid "${_vid}")
string(REGEX REPLACE "^0x" "" _pid "${_pid}")
foreach(_id _vid _pid)
  string(LENGTH "${${_id}}" _len)
  while(_len LESS 4)
    set(${_id} "0${${_id}}")
    string(LENGTH "${${_id}}" _len)
  endwhile()
endforeach()
set(KELVANE_UDEV_VENDOR ${_vid})
set(KELVANE_UDEV_PRODUCT ${_pid})
configure_file(${CMAKE_CURRENT_LIST_DIR}/70-kelvane.rules.in ${CMAKE_CURRENT_BINARY_DIR}/70-kelvane.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-kelvane.rules DESTINATION ${KELVANE_UDEV_RULES_DIR}
        COMPONENT runtime)

# Tools
if(TARGET kelvane-virtual-camera)
  install(TARGETS kelvane-virtual-camera RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
