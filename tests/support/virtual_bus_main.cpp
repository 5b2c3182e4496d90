// Main of the test programs that run over the virtual bus: preload, bus, then (in the API
// test program, built with KELVANE_LIBRARY_PATH) the library, then the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VirtualBus.h"
#include "bus_fixture.h"
#include "sanitizer_options.h"

#ifdef KELVANE_LIBRARY_PATH
#include <dlfcn.h>

#include "kelvane.h"

std::string kelvane_bind_trampolines(void* library);
#endif

namespace {
kvsim::VirtualBus* g_bus = nullptr;

#ifdef KELVANE_LIBRARY_PATH
void* g_library = nullptr;

// libgomp, which Qt Core pulls in (through libb2), allocates a block when it is
// loaded and never frees it. Unloading it with libkelvane at the end would turn
// that block into a leak report of the leak checkers; keeping it loaded leaves
// every block of libkelvane's own checked.
void keep_resident_runtime_libraries() {
    dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

// Loads libkelvane.so.1 (its libusb context must see the bus, so after the bus exists)
// and binds the ls_ functions the tests call.
bool load_library() {
    keep_resident_runtime_libraries();
    g_library = dlopen(KELVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!g_library) {
        std::fprintf(stderr, "cannot load %s: %s\n", KELVANE_LIBRARY_PATH, dlerror());
        return false;
    }
    kvtest::prime_symbolizer(dlsym(g_library, "ls_libversion"));
    const std::string missing = kelvane_bind_trampolines(g_library);
    if (!missing.empty()) {
        std::fprintf(stderr, "libkelvane lacks:%s\n", missing.c_str());
        return false;
    }
    return true;
}

// The library's teardown (libusb_exit) runs before the bus goes.
void unload_library() {
    ls_closedevice();
    dlclose(g_library);
}
#else
bool load_library() { return true; }
void unload_library() {}
#endif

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
    if (!load_library()) return 1;

    const int rc = RUN_ALL_TESTS();

    unload_library();
    delete g_bus;
    return rc;
}
