// Sanitizer settings of the test programs, for the ASan+UBSan and TSan builds.
//
// A test program re-executes itself under umockdev's preload; the sanitizer
// runtime reads its options when the new image starts, so they are put into the
// environment before the re-exec. They go in front of any options the caller
// set, so that the caller's win.
#pragma once

#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#ifndef KELVANE_SANITIZER_DIR
#define KELVANE_SANITIZER_DIR ""
#endif

namespace kvtest {

inline void append_option(const char* variable, const std::string& options) {
    const char* old = std::getenv(variable);
    const std::string value = old && *old ? options + ":" + old : options;
    setenv(variable, value.c_str(), 1);
}

// Every report ends the process with a failure: ASan and UBSan at once
// (-fno-sanitize-recover), TSan at exit (exit code 66), LeakSanitizer at exit.
inline void set_sanitizer_options() {
#if defined(__SANITIZE_ADDRESS__)
    // umockdev's preload comes before libasan in LD_PRELOAD; the order is harmless
    // here because libasan is linked into the program itself.
    append_option("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:halt_on_error=1");
    append_option("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1");
#endif
#if defined(__SANITIZE_THREAD__)
    append_option("TSAN_OPTIONS", std::string("second_deadlock_stack=1:exitcode=66:suppressions=") +
                                      KELVANE_SANITIZER_DIR + "/tsan.supp");
#endif
}

// Call after the re-exec, before any thread starts. The sanitizer's symbolizer
// opens the program file the first time it symbolizes a report; umockdev's
// preload wraps open() and looks up the real one with dlsym, which needs the
// dynamic loader's lock. A report (even a suppressed one, which is symbolized
// to match it) while the test main is inside dlopen of libkelvane (whose
// constructor starts libusb's thread and so waits for the sanitizer's thread
// registry) would deadlock. Symbolizing once here does that open up front.
inline void prepare_sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    char text[256];
    __sanitizer_symbolize_pc(reinterpret_cast<void*>(&prepare_sanitizer_runtime), "%p %F %L", text,
                             sizeof text);
#endif
}

}  // namespace kvtest
