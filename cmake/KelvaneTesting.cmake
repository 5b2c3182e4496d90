# Test registration shared by every CMakeLists.txt that adds tests (included by the top-level
# CMakeLists.txt when KELVANE_BUILD_TESTS is on).
#
# kelvane_add_pytest: one ctest test that runs pytest on test files or a test directory.
#
#   kelvane_add_pytest(NAME <test name> {FILES <file>... | DIR <directory>}
#                      [ARGS <pytest argument>...]
#                      [RUNNER <command>...]        # runs pytest as its child, e.g. the
#                                                   # virtual camera runner with its options
#                      [ENVIRONMENT <VAR=value>...]
#                      [PYTHON <interpreter>]       # default: KELVANE_PYTHON
#                      [TIMEOUT <seconds>]
#                      [REQUIRES_PROGRAMS <program>...] [REQUIRES_MODULES <module>...])
#
# The command is  [RUNNER... --] PYTHON -B -m pytest -p no:cacheprovider -q -rs FILES... ARGS...
# with ENVIRONMENT as the test's environment (the sanitizer builds add theirs to it, see
# KelvaneSanitizers.cmake, which goes at the end of the CMakeLists.txt that calls this).
#
# Skips: pytest prints the reason of every skipped test (-rs), and a run in which every test
# was skipped shows as Skipped in ctest. A program (found on PATH or as an absolute path) or a
# Python module (imported by PYTHON; pytest always) that the suite requires and that this
# machine lacks registers the test all the same, as a command that prints "SKIPPED: <why>"
# and shows as Skipped (kelvane_add_skipped_test), so that a missing tool is never a test
# that is silently absent. Other tests use kelvane_absent_requirements and
# kelvane_add_skipped_test for the same.

# The last line of `pytest -q` when every test collected was skipped (nothing passed, failed
# or errored): "7 skipped in 0.52s", "3 skipped, 2 deselected, 1 warning in 1.02s".
set(KELVANE_PYTEST_ALL_SKIPPED
    "(^|\n)[0-9]+ skipped(, [0-9]+ (deselected|xfailed|xpassed|warnings?))* in [0-9.]+s")

# kelvane_absent_requirements(<out var> [PYTHON <interpreter>] [PROGRAMS <program>...]
#                             [MODULES <module>...])
# Sets <out var> to what of these this machine lacks, in words ("" when nothing is missing).
function(kelvane_absent_requirements out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PYTHON" "PROGRAMS;MODULES")
  if(NOT arg_PYTHON)
    set(arg_PYTHON ${KELVANE_PYTHON})
  endif()
  set(absent "")
  foreach(program IN LISTS arg_PROGRAMS)
    string(MAKE_C_IDENTIFIER "KELVANE_PROGRAM_${program}" variable)
    find_program(${variable} ${program})
    if(NOT ${variable})
      list(APPEND absent "the program ${program} is not installed")
    endif()
  endforeach()
  foreach(module IN LISTS arg_MODULES)
    string(MAKE_C_IDENTIFIER "KELVANE_PYTHON_MODULE_${arg_PYTHON}_${module}" variable)
    if(NOT ${variable})
      execute_process(COMMAND ${arg_PYTHON} -c "import ${module}"
                      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(rc EQUAL 0)
        set(${variable} TRUE CACHE INTERNAL "${arg_PYTHON} imports ${module}")
      endif()
    endif()
    if(NOT ${variable})
      list(APPEND absent "${arg_PYTHON} has no module ${module}")
    endif()
  endforeach()
  list(JOIN absent ", " absent)
  set(${out} "${absent}" PARENT_SCOPE)
endfunction()

# kelvane_add_skipped_test(<name> <why>)
# A test that cannot run on this machine: it prints "SKIPPED: <why>" and shows as Skipped.
function(kelvane_add_skipped_test name why)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${why}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "^SKIPPED: ")
endfunction()

function(kelvane_add_pytest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DIR;PYTHON;TIMEOUT"
                        "FILES;ARGS;RUNNER;ENVIRONMENT;REQUIRES_PROGRAMS;REQUIRES_MODULES")
  if(NOT arg_NAME OR (NOT arg_FILES AND NOT arg_DIR) OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kelvane_add_pytest(NAME name FILES file... | DIR dir ...): "
                        "${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_PYTHON)
    set(arg_PYTHON ${KELVANE_PYTHON})
  endif()
  kelvane_absent_requirements(absent PYTHON ${arg_PYTHON}
    PROGRAMS ${arg_REQUIRES_PROGRAMS} MODULES pytest ${arg_REQUIRES_MODULES})
  if(absent)
    kelvane_add_skipped_test(${arg_NAME} "${absent}")
    return()
  endif()

  set(command ${arg_PYTHON} -B -m pytest -p no:cacheprovider -q -rs ${arg_FILES} ${arg_DIR} ${arg_ARGS})
  if(arg_RUNNER)
    set(command ${arg_RUNNER} -- ${command})
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${command})
  set_tests_properties(${arg_NAME} PROPERTIES SKIP_REGULAR_EXPRESSION "${KELVANE_PYTEST_ALL_SKIPPED}")
  if(arg_ENVIRONMENT)
    set_tests_properties(${arg_NAME} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  if(arg_TIMEOUT)
    set_tests_properties(${arg_NAME} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()

# After the tests, ctest prints why each skipped test was skipped (ctest reads CTestCustom.cmake
# from the build directory; its own summary names skipped tests without their reasons).
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
  "set(CTEST_CUSTOM_POST_TEST \"${KELVANE_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/support/skip_reasons.py "
  "${CMAKE_BINARY_DIR}/Testing/Temporary\")\n")
