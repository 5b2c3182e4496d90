// Stream benchmark: bytes per second that an application drains with ls_waitforpipe and
// ls_getpipe from the virtual camera streaming as fast as it can, beside a bare
// libusb_bulk_transfer loop on the same virtual camera with the same transfer length.
// Both run alternately in every iteration; ratio = library / bare loop.
//
// The library calls libusb_init when it is loaded, so it is loaded with dlopen after the
// virtual bus exists.
#include "kelvane.h"

#include "VirtualBus.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libusb.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct library {
    decltype(&ls_initialize) initialize;
    decltype(&ls_enumdevices) enumdevices;
    decltype(&ls_opendevicebyindex) opendevicebyindex;
    decltype(&ls_closedevice) closedevice;
    decltype(&ls_waitforpipe) waitforpipe;
    decltype(&ls_getpipe) getpipe;
} lib;

template <class F>
void resolve(void* handle, F& f, const char* name)
{
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (!f) {
        std::fprintf(stderr, "%s not found in the library\n", name);
        std::exit(1);
    }
}

void loadlibrary()
{
    void* h = dlopen(KELVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        std::exit(1);
    }
    resolve(h, lib.initialize, "ls_initialize");
    resolve(h, lib.enumdevices, "ls_enumdevices");
    resolve(h, lib.opendevicebyindex, "ls_opendevicebyindex");
    resolve(h, lib.closedevice, "ls_closedevice");
    resolve(h, lib.waitforpipe, "ls_waitforpipe");
    resolve(h, lib.getpipe, "ls_getpipe");
}

size_t bytesfor(int length) { return length >= 65536 ? (256u << 20) : (32u << 20); }

// Seconds the library takes to hand `total` bytes to the application, counted from the
// first bytes it delivers.
double librarypass(int length, size_t total)
{
    lib.initialize(4194304, length);
    if (lib.enumdevices() < 1 || lib.opendevicebyindex(0) != 0) return -1;
    std::vector<unsigned char> out(1 << 20);
    while (lib.waitforpipe(1000) == 0) {}
    lib.getpipe(out.data(), static_cast<int>(out.size()));
    size_t taken = 0;
    const auto start = clock_type::now();
    while (taken < total) {
        lib.waitforpipe(1000);
        taken += static_cast<size_t>(lib.getpipe(out.data(), static_cast<int>(out.size())));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    lib.closedevice();
    return seconds;
}

// The same with synchronous bulk transfers of `length` bytes on a context of our own.
double barepass(int length, size_t total)
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return -1;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, KELVANE_USB_VENDOR_ID, KELVANE_USB_PRODUCT_ID);
    if (!h || libusb_claim_interface(h, 0) != 0) return -1;
    std::vector<unsigned char> buffer(static_cast<size_t>(length));
    int got = 0;
    libusb_bulk_transfer(h, 0x86, buffer.data(), length, &got, 1000);
    size_t taken = 0;
    const auto start = clock_type::now();
    while (taken < total) {
        if (libusb_bulk_transfer(h, 0x86, buffer.data(), length, &got, 1000) == 0 && got == length)
            taken += static_cast<size_t>(got);
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return seconds;
}

void StreamDrain(benchmark::State& state)
{
    const int length = static_cast<int>(state.range(0));
    const size_t total = bytesfor(length);
    double libseconds = 0, bareseconds = 0;
    for (auto _ : state) {
        const double l = librarypass(length, total);
        const double b = barepass(length, total);
        if (l < 0 || b < 0) {
            state.SkipWithError("virtual camera not reachable");
            return;
        }
        libseconds += l;
        bareseconds += b;
        state.SetIterationTime(l);
    }
    const double bytes = static_cast<double>(total) * static_cast<double>(state.iterations());
    state.counters["library_MBps"] = bytes / libseconds / 1e6;
    state.counters["bare_MBps"] = bytes / bareseconds / 1e6;
    state.counters["ratio"] = bareseconds / libseconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(StreamDrain)->Arg(4096)->Arg(65536)->UseManualTime()->Iterations(4)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    kvsim::VirtualBus::ensure_preloaded(argv);
    prctl(PR_SET_TIMERSLACK, 1UL);
    kvsim::VirtualBus bus;
    bus.add_camera();
    loadlibrary();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
