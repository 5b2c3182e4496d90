// A stream that ends on its own (camera unplugged, endpoint stalled, no transfer buffer)
// ends a wait without limit: the reader gets what is stored and then 0, never a hang.
//
// The reader runs on a thread of its own while the test's thread only works the virtual
// camera, so the library is still called from one thread at a time. The test's thread waits
// for the reader with a deadline; a wait that never returns fails the test and ends the
// process instead of hanging it.
#include <libusb.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LineSource.h"
#include "address_space_limit.h"
#include "api_fixture.h"

namespace {

using kvsim::LineSource;
using kvsim::VirtualCamera;

constexpr unsigned int forever = UINT_MAX;
constexpr auto deadline = std::chrono::seconds(90);

// Runs `body` on its own thread. finish() waits for it, up to the deadline.
class library_thread {
public:
    template <class F>
    explicit library_thread(F body)
        : thread([this, body] {
              body(*this);
              std::lock_guard<std::mutex> lock(mutex);
              done = true;
              changed.notify_all();
          })
    {
    }
    ~library_thread() { finish(); }
    library_thread(const library_thread&) = delete;
    library_thread& operator=(const library_thread&) = delete;

    // Returns once the body has ended. A body still inside the library at the deadline
    // can be neither joined nor left behind (closing would free what it waits on): the
    // test fails and the process ends here.
    void finish()
    {
        if (!thread.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, deadline, [this] { return done; })) {
            ADD_FAILURE() << "a wait without limit has not returned";
            std::fflush(stdout);
            std::_Exit(1);
        }
        lock.unlock();
        thread.join();
    }

    // For the body: publish the number of bytes read so far.
    void progress(uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        read = bytes;
        changed.notify_all();
    }
    // For the test's thread: whether `bytes` were read (or the body ended) by the deadline.
    bool read_at_least(uint64_t bytes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, deadline, [&] { return read >= bytes || done; });
        return read >= bytes;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    uint64_t read = 0;
    std::thread thread;  // last: starts once the members above exist
};

// What the reader saw: it waits without limit and takes out whatever each wait announced,
// until a wait returns 0; then it waits once more.
struct reading {
    uint64_t bytes = 0;
    bool intact = true;   // every byte matched the camera's counter pattern
    int waitafterend = -1;
};

void read_until_the_end(library_thread& self, reading& out)
{
    std::vector<unsigned char> chunk(1 << 20);
    for (;;) {
        const int waiting = ls_waitforpipe(forever);
        if (waiting <= 0) break;
        const int got = ls_getpipe(chunk.data(), static_cast<int>(chunk.size()));
        for (int k = 0; k < got; ++k)
            if (chunk[static_cast<size_t>(k)] != LineSource::counter_byte(out.bytes + static_cast<uint64_t>(k)))
                out.intact = false;
        out.bytes += static_cast<uint64_t>(got);
        self.progress(out.bytes);
    }
    out.waitafterend = ls_waitforpipe(forever);  // begins after the stream has ended
}

enum class ending { unplug, stall, no_transfer_buffer };

struct endcase {
    const char* name;
    ending how;
};

void PrintTo(const endcase& c, std::ostream* os) { *os << c.name; }

class StreamEndTest : public CameraTest, public ::testing::WithParamInterface<endcase> {
protected:
    void TearDown() override
    {
        CameraTest::TearDown();
        ls_initialize(4194304, 4096);
    }

    // After the stream has ended: a camera streaming again, opened anew, whose first wait
    // without limit waits for its data (nothing of the ended stream is left in it).
    void reopen_and_wait_for_data(ending how)
    {
        if (how == ending::unplug) {
            EXPECT_EQ(ls_closedevice(), LIBUSB_ERROR_NO_DEVICE);  // libusb's result of the release
            add_camera();
            ASSERT_EQ(ls_enumdevices(), 1);
        } else {
            bus().cameras()[0]->set_bulk_stall(false);
            EXPECT_EQ(ls_closedevice(), 0);
            ASSERT_EQ(ls_setpacketlength(4096), 0);
        }
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        int waiting = 0;
        library_thread waiter([&](library_thread&) { waiting = ls_waitforpipe(forever); });
        waiter.finish();
        EXPECT_GT(waiting, 0);
        EXPECT_EQ(ls_closedevice(), 0);
    }
};

TEST_P(StreamEndTest, WaitWithoutLimitReturnsWhatIsStoredThenZero)
{
    const ending how = GetParam().how;
    if (how == ending::no_transfer_buffer && KELVANE_TEST_SANITIZED)
        GTEST_SKIP() << "address-space limit not usable with sanitizers";
    VirtualCamera& cam = add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);

    // A transfer length that cannot be allocated under the lowered limit: the thread
    // starts and ends at once.
    std::optional<address_space_limit> limit;
    if (how == ending::no_transfer_buffer) {
        ASSERT_EQ(ls_setpacketlength(INT_MAX), 0);
        limit.emplace(256u << 20);
        ASSERT_TRUE(limit->active());
    }
    ASSERT_EQ(ls_opendevicebyindex(0), 0);

    reading seen;
    library_thread reader([&](library_thread& self) { read_until_the_end(self, seen); });
    if (how != ending::no_transfer_buffer) {
        // The reader keeps up with the camera, so the ring buffer is mostly empty and the
        // reader mostly inside its wait when the stream ends.
        EXPECT_TRUE(reader.read_at_least(1 << 20));
        if (how == ending::unplug) {
            cam.unplug();
        } else {
            cam.set_bulk_stall(true);
        }
    }
    reader.finish();
    limit.reset();

    EXPECT_TRUE(seen.intact);
    EXPECT_EQ(seen.waitafterend, 0);
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
    if (how == ending::stall) {
        EXPECT_EQ(cam.bulk_bytes_served(), seen.bytes);  // every byte sent was read
    }
    if (how == ending::no_transfer_buffer) {
        EXPECT_EQ(seen.bytes, 0u);
    }
    EXPECT_EQ(ls_waitforpipe(0), 0);
    reopen_and_wait_for_data(how);
}

// A reader that polls with a time-out is woken by the end like any waiter, but its wait
// goes on to its time-out and returns 0, as every later one does; no byte is lost.
TEST_F(StreamEndTest, PollingReaderSeesTheEndAsTimeOuts)
{
    VirtualCamera& cam = add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);

    uint64_t bytes = 0;
    bool intact = true;
    std::atomic<bool> stalled{false};
    library_thread reader([&](library_thread& self) {
        std::vector<unsigned char> chunk(1 << 20);
        // Empty polls count only once the stall is set (a slow machine may starve the
        // stream for a while before).
        for (int emptypolls = 0; emptypolls < 3;) {
            if (ls_waitforpipe(200) == 0) {
                if (stalled.load()) ++emptypolls;
                continue;
            }
            emptypolls = 0;
            const int got = ls_getpipe(chunk.data(), static_cast<int>(chunk.size()));
            for (int k = 0; k < got; ++k)
                if (chunk[static_cast<size_t>(k)] != LineSource::counter_byte(bytes + static_cast<uint64_t>(k)))
                    intact = false;
            bytes += static_cast<uint64_t>(got);
            self.progress(bytes);
        }
    });
    EXPECT_TRUE(reader.read_at_least(1 << 20));
    cam.set_bulk_stall(true);
    stalled.store(true);
    reader.finish();

    EXPECT_TRUE(intact);
    EXPECT_EQ(cam.bulk_bytes_served(), bytes);
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
    EXPECT_EQ(ls_closedevice(), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, StreamEndTest,
                         ::testing::Values(endcase{"CameraUnplugged", ending::unplug},
                                           endcase{"EndpointStalled", ending::stall},
                                           endcase{"NoTransferBuffer", ending::no_transfer_buffer}),
                         [](const ::testing::TestParamInfo<endcase>& info) { return std::string(info.param.name); });

} // namespace
