# The leak check under valgrind: enumerate, open, stream a little and close the
# virtual camera, first a few times and then many times, in the API test program.
# Fails on any memcheck error (definitely or indirectly lost blocks included), and
# when the blocks still reachable at exit grow with the number of cycles.
# Uninitialised-value tracking is off: umockdev writes a reply back into the
# client's buffer only where it differs from the bytes there before, so reply bytes
# that happen to match are right in value but look uninitialised to memcheck, and
# that spreads through every later use (valgrind.supp has the entries for the
# rest). Invalid reads and writes stay checked here and under AddressSanitizer.
# -DVALGRIND=... -DPROGRAM=... -DSUPPRESSIONS=... -DCYCLES=1000 -DOUT=dir
foreach(n 10 ${CYCLES})
  set(log ${OUT}/valgrind-${n}.log)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env KELVANE_LEAK_CYCLES=${n} TMPDIR=/tmp
            LD_PRELOAD=libumockdev-preload.so.0
            ${VALGRIND} --undef-value-errors=no --leak-check=full --errors-for-leak-kinds=definite,indirect
            --show-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30
            --suppressions=${SUPPRESSIONS} --log-file=${log}
            ${PROGRAM} --gtest_filter=Resources.CyclesReturnFileDescriptorsAndThreadsToTheirStart
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${log} text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "valgrind run of ${n} cycles failed (${rc}):\n${out}\n${err}\n${text}")
  endif()
  string(REGEX MATCH "still reachable: ([0-9,]+) bytes" _ "${text}")
  string(REPLACE "," "" reachable_${n} "${CMAKE_MATCH_1}")
  if(reachable_${n} STREQUAL "")
    set(reachable_${n} 0)
  endif()
  string(REGEX MATCH "definitely lost: ([0-9,]+) bytes" _ "${text}")
  set(lost "${CMAKE_MATCH_1}")
  message(STATUS "${n} cycles: definitely lost ${lost} bytes, still reachable ${reachable_${n}} bytes")
endforeach()
# What stays reachable at exit varies by a few kilobytes from run to run whatever the
# number of cycles (caches of GLib, Qt and the C library that depend on how the threads
# happened to run: 79,303 to 81,559 bytes seen). Something kept per cycle grows with the
# cycles: a pointer per cycle already gives 8 bytes each, so that is the limit.
math(EXPR cycles_more "${CYCLES} - 10")
math(EXPR growth "${reachable_${CYCLES}} - ${reachable_10}")
math(EXPR allowed "8 * ${cycles_more}")
if(growth GREATER_EQUAL allowed)
  message(FATAL_ERROR "memory still reachable grew by ${growth} bytes over ${cycles_more} more cycles")
endif()
message(STATUS "leak check: ${CYCLES} cycles, no block lost, reachable memory grew by ${growth} bytes")
