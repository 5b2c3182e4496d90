// Sanitizer settings of the test programs, for the ASan+UBSan and TSan builds.
//
// A test program re-executes itself under umockdev's preload; the sanitizer
// runtime reads its options when the new image starts, so they are put into the
// environment before the re-exec. They go in front of any options the caller
// set, so that the caller's win.
#pragma once

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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
    // ignore_noninstrumented_modules: accesses that uninstrumented libraries (GLib and
    // umockdev serving the emulation, libusb, Qt Core) make through intercepted calls
    // such as strlen or memcpy are not reported; their own synchronisation is invisible
    // to the sanitizer. Mutexes and conditions are still tracked, and every access of the
    // library's and the virtual camera's own code is still checked.
    append_option("TSAN_OPTIONS", std::string("second_deadlock_stack=1:exitcode=66:ignore_noninstrumented_modules=1:suppressions=") +
                                      KELVANE_SANITIZER_DIR + "/tsan.supp");
#endif
}

// Call after the re-exec, before any thread starts. umockdev's preload wraps
// open(), lstat() and other file functions and looks each real one up with dlsym
// on its first call, which needs the dynamic loader's lock. The sanitizer's
// symbolizer calls them the first time it symbolizes a report (even a suppressed
// one: it is symbolized to be matched). A report while the test main is inside
// dlopen or dlclose of libkelvane, whose constructor and destructor start and join
// libusb's thread and so wait for the sanitizer's thread registry, would deadlock
// there. Calling each wrapper once here makes it look the real one up now.
inline void prepare_sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char* self = "/proc/self/exe";
    struct stat st {};
    char target[256];
    lstat(self, &st);
    stat(self, &st);
    access(self, R_OK);
    if (readlink(self, target, sizeof target) < 0) target[0] = 0;
    const int fd = open(self, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        fstat(fd, &st);
        if (read(fd, target, sizeof target) < 0) target[0] = 0;
        close(fd);
    }
    if (FILE* f = std::fopen(self, "rb")) std::fclose(f);
#endif
}

// Call once the library is loaded: the symbolizer reads the list of loaded
// objects when it first symbolizes, so doing that now lets it name libkelvane's
// frames in every later report.
inline void prime_symbolizer(void* code_address) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    char text[256];
    __sanitizer_symbolize_pc(code_address, "%F %L", text, sizeof text);
#else
    (void)code_address;
#endif
}

}  // namespace kvtest
