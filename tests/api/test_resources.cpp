// Resources over many camera lifetimes: enumerate, open, stream a little, close, again
// and again. The process's open file descriptors and threads return to where they
// started; the leak checkers (LeakSanitizer in the address build, valgrind in the
// leak_check_valgrind test) watch the memory of the same cycles.
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LineSource.h"
#include "api_fixture.h"

namespace {

using kvsim::LineSource;
using kvsim::VirtualCamera;

constexpr int kTransfer = 65536;

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the one opendir holds
}

struct Counts {
    int fds;
    int threads;
    // Never more than o: a descriptor or thread that o still counted (one the sanitizer
    // runtime or the emulation held for a moment) may have gone since.
    bool within(const Counts& o) const { return fds <= o.fds && threads <= o.threads; }
};

Counts counts() { return {entries("/proc/self/fd"), entries("/proc/self/task")}; }

// A thread that has ended may take a moment to leave /proc; wait for the counts to come
// back to at most `want`, with a limit that only a leak reaches.
Counts settled(const Counts& want) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Counts now = counts();
    while (!now.within(want) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = counts();
    }
    return now;
}

int cycles_wanted() {
    const char* v = std::getenv("KELVANE_LEAK_CYCLES");
    return v && *v ? std::atoi(v) : 1000;
}

class Resources : public CameraTest {
protected:
    void TearDown() override {
        ls_initialize(KELVANE_DEFAULT_FIFO_SIZE, KELVANE_DEFAULT_PACKET_LENGTH);
        CameraTest::TearDown();
    }

    // One lifetime: the camera is listed, opened, streams one transfer (checked against
    // the counter pattern) and is closed.
    void cycle(VirtualCamera& cam, std::vector<unsigned char>& chunk) {
        ASSERT_EQ(ls_enumdevices(), 1);
        const uint64_t start = cam.with_lock([](VirtualCamera& c) { return c.line_source().bytes_served(); });
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        while (ls_getpipe(nullptr, 0) < kTransfer) ls_waitforpipe(1000);
        ASSERT_EQ(ls_getpipe(chunk.data(), kTransfer), kTransfer);
        for (size_t b = 0; b < chunk.size(); b += 997)
            ASSERT_EQ(chunk[b], LineSource::counter_byte(start + b)) << "byte " << b;
        ASSERT_EQ(ls_closedevice(), 0);
    }
};

TEST_F(Resources, CyclesReturnFileDescriptorsAndThreadsToTheirStart) {
    ls_initialize(0, kTransfer);
    VirtualCamera& cam = add_camera();
    std::vector<unsigned char> chunk(kTransfer);
    cycle(cam, chunk);  // first use sets up what lives as long as the library
    if (HasFatalFailure()) return;
    const Counts start = settled(counts());

    const int n = cycles_wanted();
    for (int k = 0; k < n; ++k) {
        cycle(cam, chunk);
        if (HasFatalFailure()) return;
    }
    const Counts end = settled(start);
    EXPECT_LE(end.fds, start.fds) << "after " << n << " cycles";
    EXPECT_LE(end.threads, start.threads) << "after " << n << " cycles";
    RecordProperty("cycles", n);
}

// The threads named like the pipe reader thread.
int pipe_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char name[64] = {};
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                if (std::fgets(name, sizeof name, f) && std::strncmp(name, "kq_pipethread", 13) == 0) ++n;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return n;
}

// Waits (with a limit only a fault reaches) until n pipe reader threads exist: a new
// thread names itself once it runs, an ended one takes a moment to leave /proc.
int wait_for_pipe_threads(int n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pipe_threads() != n && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pipe_threads();
}

// While open, exactly one more thread exists, the pipe reader; closing ends it.
TEST_F(Resources, AnOpenCameraHoldsOneThreadMore) {
    VirtualCamera& cam = add_camera();
    std::vector<unsigned char> chunk(kTransfer);
    ls_initialize(0, kTransfer);
    cycle(cam, chunk);
    if (HasFatalFailure()) return;
    ASSERT_EQ(wait_for_pipe_threads(0), 0);
    const Counts closed = counts();
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_EQ(wait_for_pipe_threads(1), 1);
    EXPECT_LE(counts().threads, closed.threads + 1);
    EXPECT_GT(counts().fds, closed.fds);  // the camera's handle
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(wait_for_pipe_threads(0), 0);
    EXPECT_TRUE(settled(closed).within(closed));
}

}  // namespace
