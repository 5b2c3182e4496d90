# Sanitizer settings for the tests that ctest runs as plain commands (the tool, the
# examples and the Python package, mostly under the virtual camera runner). The API
# test program sets its own (tests/support/sanitizer_options.h). Include it at the end
# of each CMakeLists.txt that adds such tests: it sets the environment of the tests
# of the current directory (ctest properties belong to the directory of their test).
#
# Every report fails the test: ASan and UBSan stop at the first one, TSan and
# LeakSanitizer make the process exit with a failure.
if(NOT KELVANE_SANITIZE OR NOT KELVANE_BUILD_TESTS)
  return()
endif()

set(_supp ${CMAKE_SOURCE_DIR}/tests/support/sanitizers)
if(KELVANE_SANITIZE STREQUAL "address")
  set(_runtime_name libasan.so)
  set(_env
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:halt_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${_supp}/lsan.supp")
  # The interpreter is not instrumented and loads the library late; the runtime must
  # come first in the process. Its own objects live until exit, so no leak check there
  # (the library's leaks are checked by the API tests and the leak check).
  set(_interpreter_env
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:halt_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  # The GStreamer tests: pytest and its Python children as the interpreter above; the
  # gst-launch-1.0 and gst-inspect-1.0 processes that load the plugin with the leak check
  # (GStreamer 1.22 frees its own objects in gst_deinit: no suppression is needed).
  set(_gst_env "KELVANE_GST_ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:halt_on_error=1")
elseif(KELVANE_SANITIZE STREQUAL "thread")
  set(_runtime_name libtsan.so)
  set(_env "TSAN_OPTIONS=second_deadlock_stack=1:exitcode=66:ignore_noninstrumented_modules=1:suppressions=${_supp}/tsan.supp")
  set(_interpreter_env ${_env})
  # ThreadSanitizer's runtime must be the first object of a process. The programs that
  # the installation tests build or load outside this tree against the installed library are
  # not linked with it, and preloading it into their cmake, pytest and compilers hangs;
  # so those tests run in the normal and address builds only, and ctest lists them as
  # "Not Run (Disabled)". So do the GStreamer tests: Debian's gst-launch-1.0 and Python load
  # the instrumented plugin.
  set(_disabled_tests "^(tool_install|python_install|gst_element)$")
else()
  message(FATAL_ERROR "KELVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime_name}
  OUTPUT_VARIABLE _runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
# The C++ runtime comes right after it: a sanitizer resolves the real __cxa_throw when it
# starts, and the interpreter loads libstdc++ only with the first C++ library (a C++
# exception thrown there would otherwise stop the process with a CHECK failure).
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
  OUTPUT_VARIABLE _cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
list(APPEND _interpreter_env "LD_PRELOAD=${_runtime}:${_cxx_runtime}")

# The tests that need the full USB 2.0 rate through the virtual camera skip it in these builds.
list(APPEND _env "KELVANE_SANITIZE=${KELVANE_SANITIZE}")
list(APPEND _interpreter_env "KELVANE_SANITIZE=${KELVANE_SANITIZE}")

get_property(_tests DIRECTORY PROPERTY TESTS)
foreach(_test ${_tests})
  get_test_property(${_test} ENVIRONMENT _old)
  if(NOT _old)
    set(_old "")
  endif()
  if(_disabled_tests AND _test MATCHES "${_disabled_tests}")
    set_tests_properties(${_test} PROPERTIES DISABLED TRUE)
  # The Tango deployment starts MariaDB and Tango's database server, programs of their own
  # that the sanitizer runtimes are not for. With AddressSanitizer's runtime preloaded, PyTango's
  # event subscription (omniORB and ZeroMQ, not instrumented) crashes inside itself, so the
  # device runs under ThreadSanitizer and in the plain build only.
  elseif(_test STREQUAL "tango_deployment" OR (_test STREQUAL "tango_device" AND KELVANE_SANITIZE STREQUAL "address"))
    set_tests_properties(${_test} PROPERTIES DISABLED TRUE)
  # Tests whose process is Debian's python3.
  elseif(_test MATCHES "^(python_|tango_)")
    set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_old};${_interpreter_env}")
  elseif(_test STREQUAL "gst_element")
    set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_old};${_interpreter_env};${_gst_env}")
  else()
    set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_old};${_env}")
  endif()
endforeach()
