// Main of kelvane_api_tests: preload, bus, then the library, then the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VirtualBus.h"
#include "api_fixture.h"
#include "sanitizer_options.h"

std::string kelvane_bind_trampolines(void* library);

namespace {
kvsim::VirtualBus* g_bus = nullptr;

// libgomp, which Qt Core pulls in (through libb2), allocates a block when it is
// loaded and never frees it. Unloading it with libkelvane at the end would turn
// that block into a leak report of the leak checkers; keeping it loaded leaves
// every block of libkelvane's own checked.
void keep_resident_runtime_libraries() {
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

}

kvsim::VirtualBus& kvtest::bus() { return *g_bus; }

int main(int argc, char** argv) {
    kvtest::set_sanitizer_options();
    kvsim::VirtualBus::ensure_preloaded(argv);
    kvtest::prepare_sanitizer_runtime();
    // As root, a locked camera's mode 000 node would still open; tests want EACCES.
    kvsim::VirtualBus::drop_file_access_override();
    ::testing::InitGoogleTest(&argc, argv);

    g_bus = new kvsim::VirtualBus;
    keep_resident_runtime_libraries();
    void* library = dlopen(KELVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", KELVANE_LIBRARY_PATH, dlerror());
        return 1;
    }
    kvtest::prime_symbolizer(dlsym(library, "ls_libversion"));
    const std::string missing = kelvane_bind_trampolines(library);
    if (!missing.empty()) {
        std::fprintf(stderr, "libkelvane lacks:%s\n", missing.c_str());
        return 1;
    }

    const int rc = RUN_ALL_TESTS();

    ls_closedevice();
    dlclose(library);  // the library's teardown (libusb_exit) before the bus goes
    delete g_bus;
    return rc;
}
