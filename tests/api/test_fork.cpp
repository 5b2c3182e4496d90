// A child process forked from a program that uses the camera: in the child the camera
// counts as not open and none is listed, nothing of the parent's is touched, and exit()
// (which unloads the library) returns; the parent's stream goes on without a gap.
//
// The child reports through its exit status: 0, or the number of the first check that
// failed. The parent waits for it with a deadline, so a child that hangs fails the test.
#include <libusb.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LineSource.h"
#include "api_fixture.h"

namespace {

using kvsim::LineSource;

constexpr int deadlinems = 90000;

struct check {
    const char* what;
    bool (*holds)();
};

// What a child sees of the camera that its parent has open: nothing.
const check childchecks[] = {
    {"ls_libversion gives 259", [] { return ls_libversion() == 259; }},
    {"no camera counts as open", [] { return ls_currentdeviceindex() == -1; }},
    {"no camera is listed", [] { return ls_devicecount() == 0 && ls_getserialnumber(0)[0] == '\0'; }},
    {"no byte is waiting", [] { return ls_getpipe(nullptr, 0) == 0; }},
    {"a wait without limit returns at once", [] { return ls_waitforpipe(UINT_MAX) == 0; }},
    {"no throughput", [] { return ls_getfps() == 0; }},
    {"a device command finds no open camera", [] {
         unsigned char status = 0;
         return ls_ep6stat(&status, 1000) == KQ_ERR_USB_INVALID_HANDLE;
     }},
    {"closing finds nothing to close", [] { return ls_closedevice() == 0; }},
    {"enumerating finds no camera", [] { return ls_enumdevices() == 0; }},
    {"opening finds no camera", [] { return ls_opendevicebyindex(0) == KQ_ERR_NO_DEVICES_ATTACHED; }},
};

// The child's status, set in the child only.
int childstatus = -1;

// LeakSanitizer's check at the end of a process takes every lock of the sanitizer's
// allocator; in a child forked from a threaded process one of them may have been held by
// another thread at the fork, and the check then waits for ever (the runtime of this
// compiler does not take them around fork). The check is not what is tested here: in the
// address build this handler, registered before the library is loaded and so run right
// after the library's unload, ends the child there with its status.
#if defined(__SANITIZE_ADDRESS__)
void end_child_before_leak_check()
{
    if (childstatus >= 0) _exit(childstatus);
}
const int endhandler = std::atexit(&end_child_before_leak_check);
#endif

// In the child: runs the checks, then exit(), which unloads the library.
[[noreturn]] void run_child()
{
    int failed = 0;
    for (size_t i = 0; i < sizeof childchecks / sizeof childchecks[0] && failed == 0; ++i)
        if (!childchecks[i].holds()) failed = static_cast<int>(i) + 1;
    childstatus = failed;
    std::exit(failed);
}

// Waits until the child has ended or the deadline has passed; a child still running then
// is killed. Returns its exit status, or -1 when it did not exit normally in time.
int wait_for_child(pid_t child)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        while (poll(&ended, 1, deadlinems) < 0 && errno == EINTR) {}
        close(pidfd);
    } else {
        // A kernel without pidfd_open: poll for the child's end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlinems);
        for (;;) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string describe(int status)
{
    if (status < 0) return "the child hung or was killed";
    if (status == 0) return "all checks held";
    if (static_cast<size_t>(status) <= sizeof childchecks / sizeof childchecks[0])
        return std::string("in the child, not: ") + childchecks[status - 1].what;
    return "the child exited with " + std::to_string(status);
}

class ForkTest : public CameraTest {
protected:
    // Takes n bytes out of the stream, checking them against the camera's counter pattern.
    bool drain_counter(uint64_t n)
    {
        std::vector<unsigned char> buf(1 << 20);
        const uint64_t end = read + n;
        while (read < end) {
            ls_waitforpipe(1000);
            const int want = static_cast<int>(std::min<uint64_t>(buf.size(), end - read));
            const int got = ls_getpipe(buf.data(), want);
            for (int k = 0; k < got; ++k)
                if (buf[static_cast<size_t>(k)] != LineSource::counter_byte(read + static_cast<uint64_t>(k))) {
                    ADD_FAILURE() << "stream byte " << read + static_cast<uint64_t>(k) << " differs";
                    return false;
                }
            read += static_cast<uint64_t>(got);
        }
        return true;
    }

    static int fork_and_check()
    {
        const pid_t child = fork();
        if (child == 0) run_child();
        if (child < 0) return -2;
        return wait_for_child(child);
    }

    uint64_t read = 0;
};

TEST_F(ForkTest, ChildLeavesTheParentsStreamAlone)
{
    add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    ASSERT_TRUE(drain_counter(1 << 20));

    const int status = fork_and_check();
    EXPECT_EQ(status, 0) << describe(status);

    // The parent's camera is still open, its interface still claimed, and its stream goes
    // on from the byte after the last one read before the fork.
    EXPECT_EQ(ls_currentdeviceindex(), 0);
    EXPECT_TRUE(drain_counter(4 << 20));
    unsigned char status6 = 0;
    EXPECT_EQ(ls_ep6stat(&status6, 1000), 0);
    EXPECT_EQ(ls_closedevice(), 0);  // releasing the interface succeeds: it was still ours
}

TEST_F(ForkTest, ChildOfAProcessWithTheListOnlyLeavesItAlone)
{
    add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);

    const int status = fork_and_check();
    EXPECT_EQ(status, 0) << describe(status);

    // The parent's list and libusb context still work.
    EXPECT_EQ(ls_devicecount(), 1);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_TRUE(drain_counter(1 << 20));
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(ls_enumdevices(), 1);
}

} // namespace
