# The library built on its own, as a packager builds it: every part beside it switched
# off, and the same tree as a subproject of another, where they are off by default.
# Checks that the library is built, that nothing else is, and that no dependency of the
# tool, the virtual camera, the tests or the benchmarks was looked for.
# -DSOURCE=... -DWORK=dir -DC_COMPILER=... -DCXX_COMPILER=...
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(parts TOOLS SIM PYTHON TESTS BENCH SPECTRA TANGO GSTREAMER)
set(foreign_cache_entries
  "^(CLI11_DIR|nlohmann_json_DIR|PNG_[A-Z_]+|PLPLOT_[A-Z_]+|UMOCKDEV_[A-Z_]+|GTest_DIR|GTEST_[A-Z_]+|benchmark_DIR|Eigen3_DIR)[:=]")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

function(expect_only_library_dependencies cache)
  file(STRINGS ${cache} found REGEX "${foreign_cache_entries}")
  if(found)
    message(FATAL_ERROR "a library-only build looked for other parts' dependencies:\n${found}")
  endif()
endfunction()

# Top level, every part off: configure and build.
set(off "")
foreach(part IN LISTS parts)
  list(APPEND off -DKELVANE_BUILD_${part}=OFF)
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/alone -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${off})
expect_only_library_dependencies(${WORK}/alone/CMakeCache.txt)
run(${CMAKE_COMMAND} --build ${WORK}/alone -j2)
if(NOT EXISTS ${WORK}/alone/libkelvane.so.1)
  message(FATAL_ERROR "no libkelvane.so.1 in the library-only build")
endif()
foreach(other tools/kelvane/kelvane sim/kelvane-virtual-camera tests bench python)
  if(EXISTS ${WORK}/alone/${other})
    message(FATAL_ERROR "the library-only build made ${other}")
  endif()
endforeach()

# As a subproject: configure only; every part defaults to off.
file(WRITE ${WORK}/consumer/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C CXX)
add_subdirectory(${SOURCE} kelvane)
add_executable(minimal ${SOURCE}/examples/minimal.c)
target_link_libraries(minimal PRIVATE kelvane::kelvane)
")
run(${CMAKE_COMMAND} -S ${WORK}/consumer -B ${WORK}/consumer/build
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
expect_only_library_dependencies(${WORK}/consumer/build/CMakeCache.txt)
file(STRINGS ${WORK}/consumer/build/CMakeCache.txt options REGEX "^KELVANE_BUILD_[A-Z]+:BOOL=")
foreach(part IN LISTS parts)
  if(NOT "KELVANE_BUILD_${part}:BOOL=OFF" IN_LIST options)
    message(FATAL_ERROR "as a subproject KELVANE_BUILD_${part} is not off: ${options}")
  endif()
endforeach()
message(STATUS "library alone: built with libusb and Qt Core only; as a subproject every part is off")
