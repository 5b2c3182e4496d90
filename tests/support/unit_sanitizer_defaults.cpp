// Sanitizer settings of the unit test program, built in: ctest runs each of its tests
// as a plain process, and its environment carries no options. The API test program sets
// its own (sanitizer_options.h).
#if defined(__SANITIZE_THREAD__)
// The same options and suppressions as the API tests: Qt Core and libusb are not
// instrumented (tsan.supp says why each entry is there).
extern "C" const char* __tsan_default_options()
{
    return "second_deadlock_stack=1:exitcode=66:ignore_noninstrumented_modules=1:"
           "suppressions=" KELVANE_SANITIZER_DIR "/tsan.supp";
}
#endif
