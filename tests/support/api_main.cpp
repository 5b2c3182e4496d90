// Main of kelvane_api_tests: preload, bus, then the library, then the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VirtualBus.h"
#include "api_fixture.h"

std::string kelvane_bind_trampolines(void* library);

namespace {
kvsim::VirtualBus* g_bus = nullptr;
}

kvsim::VirtualBus& kvtest::bus() { return *g_bus; }

int main(int argc, char** argv) {
    kvsim::VirtualBus::ensure_preloaded(argv);
    // As root, a locked camera's mode 000 node would still open; tests want EACCES.
    kvsim::VirtualBus::drop_file_access_override();
    ::testing::InitGoogleTest(&argc, argv);

    g_bus = new kvsim::VirtualBus;
    void* library = dlopen(KELVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", KELVANE_LIBRARY_PATH, dlerror());
        return 1;
    }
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
