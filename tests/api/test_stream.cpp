// The line data stream through the real libusb: integrity, stopping, settings, opening by
// serial number, and an open whose ring buffer cannot be allocated.
#include <libusb.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LineSource.h"
#include "address_space_limit.h"
#include "api_fixture.h"

namespace {

using kvsim::CameraConfig;
using kvsim::LineSource;
using kvsim::VirtualCamera;

constexpr int defaultfifo = 4194304;

class StreamTest : public CameraTest {
protected:
    void TearDown() override {
        ls_initialize(defaultfifo, 4096);
        CameraTest::TearDown();
    }

    VirtualCamera& open_camera(const CameraConfig& cfg = CameraConfig{}) {
        VirtualCamera& cam = add_camera(cfg);
        EXPECT_EQ(ls_enumdevices(), 1);
        EXPECT_EQ(ls_opendevicebyindex(0), 0);
        return cam;
    }

    // Takes n bytes out of the stream, checking them against the counter pattern.
    // Returns false at the first byte that differs.
    bool drain_counter(uint64_t n, int chunk = 1 << 20) {
        std::vector<unsigned char> buf(static_cast<size_t>(chunk));
        const uint64_t end = read_ + n;
        while (read_ < end) {
            ls_waitforpipe(1000);
            const int want = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(chunk), end - read_));
            const int got = ls_getpipe(buf.data(), want);
            for (int k = 0; k < got; ++k)
                if (buf[static_cast<size_t>(k)] != LineSource::counter_byte(read_ + static_cast<uint64_t>(k))) {
                    ADD_FAILURE() << "stream byte " << read_ + static_cast<uint64_t>(k) << " differs";
                    return false;
                }
            read_ += static_cast<uint64_t>(got);
        }
        return true;
    }

    // Polls (there is no wait for this) until the ring buffer holds `count` bytes.
    static void wait_for_count(int count) {
        while (ls_getpipe(nullptr, 0) < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    static size_t requested_length(VirtualCamera& cam) {
        return cam.with_lock([](VirtualCamera& c) { return c.line_source().last_request_length(); });
    }

    uint64_t read_ = 0;
};

TEST_F(StreamTest, WithoutAnOpenCameraStreamFunctionsGiveZero) {
    unsigned char buf[16];
    EXPECT_EQ(ls_getpipe(buf, sizeof buf), 0);
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
    EXPECT_EQ(ls_getpipe(nullptr, -1), 0);
    EXPECT_EQ(ls_waitforpipe(UINT_MAX), 0);  // returns at once: there is nothing to wait on
    EXPECT_EQ(ls_getfps(), 0);
    EXPECT_EQ(ls_closedevice(), 0);
}

struct integritycase { int packetlength; uint64_t bytes; };
void PrintTo(const integritycase& c, std::ostream* os) { *os << c.packetlength; }

class StreamIntegrity : public StreamTest, public ::testing::WithParamInterface<integritycase> {};

TEST_P(StreamIntegrity, CounterArrivesInOrderWithNothingLostOrDuplicated) {
    ls_initialize(defaultfifo, GetParam().packetlength);
    VirtualCamera& cam = open_camera();
    EXPECT_TRUE(drain_counter(GetParam().bytes));
    EXPECT_EQ(requested_length(cam), static_cast<size_t>(GetParam().packetlength));
    EXPECT_EQ(ls_closedevice(), 0);
}
INSTANTIATE_TEST_SUITE_P(Lengths, StreamIntegrity, ::testing::Values(
    integritycase{65536, 64ull << 20}, integritycase{4096, 8ull << 20}));

// The reader lets the ring buffer fill again and again: the thread holds its transfer,
// asks for no more, and stores it first once there is room.
TEST_F(StreamTest, SlowReaderLosesNothingWhileTheRingBufferIsFull) {
    const int length = 65536;
    ls_initialize(0, length);  // 1 MiB ring buffer
    VirtualCamera& cam = open_camera();
    wait_for_count(1048576);
    for (int round = 0; round < 12; ++round) {
        // The next transfer does not fit: the thread holds it and waits.
        wait_for_count(1048576 - length + 1);
        const int stored = ls_getpipe(nullptr, 0);
        EXPECT_LE(stored, 1048576);  // never more than the ring buffer's size
        // Held back: at most the one transfer that did not fit; nothing more was asked for.
        EXPECT_LE(cam.bulk_bytes_served(), read_ + static_cast<uint64_t>(stored + length));
        ASSERT_TRUE(drain_counter(300000, 100000));
    }
    EXPECT_TRUE(drain_counter(64ull << 20));
    EXPECT_EQ(ls_closedevice(), 0);
}

TEST_F(StreamTest, ShortTransfersAreDroppedAndNeverStored) {
    CameraConfig cfg;
    cfg.stream.short_every = 3;  // transfers 3, 6, 9, ... carry 2048 of 4096 bytes
    ls_initialize(defaultfifo, 4096);
    open_camera(cfg);
    std::vector<unsigned char> chunk(4096);
    for (uint64_t k = 0; k < 1024; ++k) {
        while (ls_getpipe(nullptr, 0) < 4096) ls_waitforpipe(1000);
        ASSERT_EQ(ls_getpipe(chunk.data(), 4096), 4096);
        // Chunk k is full transfer k: two full ones, then a short one skipped.
        const uint64_t start = (k / 2) * (2 * 4096 + 2048) + (k % 2) * 4096;
        for (size_t b = 0; b < chunk.size(); ++b)
            ASSERT_EQ(chunk[b], LineSource::counter_byte(start + b)) << "chunk " << k << " byte " << b;
    }
}

TEST_F(StreamTest, CloseReturnsInEveryStateOfTheStream) {
    // Right after open.
    VirtualCamera& cam = open_camera();
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(ls_currentdeviceindex(), -1);

    // While streaming. The first open may have read a transfer before it closed (its bytes
    // are gone with the ring buffer): the stream goes on from where the camera is.
    read_ = cam.with_lock([](VirtualCamera& c) { return c.line_source().bytes_served(); });
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_TRUE(drain_counter(1 << 20));
    EXPECT_EQ(ls_closedevice(), 0);

    // With the ring buffer full and the thread waiting for room.
    ls_initialize(0, 65536);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    wait_for_count(1048576);
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0);  // the unread bytes are gone

    // Idle: the camera sends nothing, the thread is inside a transfer or its sleep.
    bus().cameras()[0]->with_lock([](VirtualCamera& c) { c.line_source().set_never_answer(true); });
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_EQ(ls_waitforpipe(50), 0);
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(ls_getfps(), 0);
}

TEST_F(StreamTest, BytesStoredBeforeAnUnplugStayReadable) {
    ls_initialize(defaultfifo, 65536);
    // Set before the open: the stream starts with it, and a transfer served before the limit
    // was set would not count towards it.
    VirtualCamera& cam = add_camera();
    cam.unplug_after_bytes(40 * 65536 + 100);  // 40 complete transfers, then the camera is gone
    ASSERT_EQ(ls_enumdevices(), 1);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    wait_for_count(40 * 65536);
    EXPECT_TRUE(drain_counter(40 * 65536));
    EXPECT_EQ(ls_waitforpipe(100), 0);  // nothing more comes
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
    EXPECT_EQ(ls_closedevice(), LIBUSB_ERROR_NO_DEVICE);  // libusb's result of the release
    EXPECT_EQ(ls_currentdeviceindex(), -1);
    EXPECT_EQ(ls_closedevice(), 0);
}

TEST_F(StreamTest, StallEndsTheStream) {
    ls_initialize(defaultfifo, 65536);
    VirtualCamera& cam = open_camera();
    EXPECT_TRUE(drain_counter(1 << 20));
    cam.set_bulk_stall(true);
    // The thread sees the stall at its next transfer and ends; the bytes it stored before
    // stay readable. Once it has ended, lifting the stall brings no more data.
    while (ls_waitforpipe(1500) != 0) ASSERT_TRUE(drain_counter(static_cast<uint64_t>(ls_getpipe(nullptr, 0))));
    cam.set_bulk_stall(false);
    EXPECT_EQ(ls_waitforpipe(2500), 0);
    EXPECT_EQ(cam.bulk_bytes_served(), read_);  // every byte sent was stored and read
    EXPECT_EQ(ls_closedevice(), 0);
}

TEST_F(StreamTest, SettingsTakeEffectAtTheNextOpen) {
    VirtualCamera& cam = open_camera();
    EXPECT_TRUE(drain_counter(65536));
    EXPECT_EQ(requested_length(cam), 4096u);

    // initialize while open: the running stream keeps its length.
    ls_initialize(0, 8192);
    EXPECT_TRUE(drain_counter(65536));
    EXPECT_EQ(requested_length(cam), 4096u);
    EXPECT_EQ(ls_setpacketlength(16384), KQ_ERR_DEVICE_ACTIVE);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    read_ = cam.bulk_bytes_served();
    ASSERT_EQ(ls_closedevice(), 0);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);  // the refused 16384 was not stored
    ls_getpipe(nullptr, 0);
    while (ls_waitforpipe(1000) == 0) {}
    EXPECT_EQ(requested_length(cam), 8192u);
    ASSERT_EQ(ls_closedevice(), 0);

    // setpacketlength while closed; below 2048 the stream uses 2048.
    EXPECT_EQ(ls_setpacketlength(100), 0);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    while (ls_waitforpipe(1000) == 0) {}
    EXPECT_EQ(requested_length(cam), 2048u);
    EXPECT_EQ(ls_getpipe(nullptr, 0) % 2048, 0);
}

TEST_F(StreamTest, GetpipeWithoutLengthOrDestination) {
    open_camera();
    while (ls_waitforpipe(1000) == 0) {}
    const int waiting = ls_getpipe(nullptr, 0);
    EXPECT_GT(waiting, 0);
    EXPECT_GE(ls_getpipe(nullptr, -1), waiting);
    EXPECT_EQ(ls_getpipe(nullptr, 100), 0);
    EXPECT_GE(ls_getpipe(nullptr, 0), waiting);  // nothing was taken
    EXPECT_GE(ls_waitforpipe(UINT_MAX), waiting);
}

// The ring buffer of the open cannot be allocated: ENOMEM, the camera is closed again and
// no stream is left.
TEST_F(StreamTest, OpenWhoseRingBufferCannotBeAllocatedGivesEnomem) {
    if (KELVANE_TEST_SANITIZED) GTEST_SKIP() << "address-space limit not usable with sanitizers";
    add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);
    ls_initialize(1 << 30, 4096);
    {
        address_space_limit limit(256u << 20);
        ASSERT_TRUE(limit.active());
        EXPECT_EQ(ls_opendevicebyindex(0), ENOMEM);
    }
    EXPECT_EQ(ls_currentdeviceindex(), -1);
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
    EXPECT_EQ(ls_waitforpipe(0), 0);
    EXPECT_EQ(ls_closedevice(), 0);
    ls_initialize(defaultfifo, 4096);
    EXPECT_EQ(ls_opendevicebyindex(0), 0);  // the camera was released
}

class SerialTest : public StreamTest {
protected:
    void add_serial(const std::string& serial, bool has = true) {
        CameraConfig cfg;
        cfg.serial = serial;
        cfg.has_serial = has;
        add_camera(cfg);
    }
    // Opens camera 1 first, so that every case shows the camera open before is closed.
    int open_after_another(const char* serial) {
        EXPECT_EQ(ls_opendevicebyindex(1), 0);
        return ls_opendevicebyserial(serial);
    }
};

TEST_F(SerialTest, EmptyListGivesNoDevicesAttached) {
    ASSERT_EQ(ls_enumdevices(), 0);
    EXPECT_EQ(ls_opendevicebyserial("KV000001"), KQ_ERR_NO_DEVICES_ATTACHED);
    EXPECT_EQ(ls_opendevicebyserial(nullptr), KQ_ERR_NO_DEVICES_ATTACHED);
}

struct serialcase { const char* serial; int result; int index; };
void PrintTo(const serialcase& c, std::ostream* os) { *os << (c.serial ? c.serial : "(null)"); }

class SerialMatch : public SerialTest, public ::testing::WithParamInterface<serialcase> {};

TEST_P(SerialMatch, OpensTheFirstExactMatchAndClosesTheCameraOpenBefore) {
    add_serial("AB12");
    add_serial("CD34");
    add_serial("AB12");
    ASSERT_EQ(ls_enumdevices(), 3);
    const serialcase c = GetParam();
    EXPECT_EQ(open_after_another(c.serial), c.result);
    EXPECT_EQ(ls_currentdeviceindex(), c.index);
    if (c.result != 0) {
        EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
        EXPECT_EQ(ls_getfps(), 0);
    }
}
INSTANTIATE_TEST_SUITE_P(Serials, SerialMatch, ::testing::Values(
    serialcase{"AB12", 0, 0}, serialcase{"CD34", 0, 1}, serialcase{"ab12", KQ_ERR_SERIAL_NUM_NOT_FOUND, -1},
    serialcase{"AB1", KQ_ERR_SERIAL_NUM_NOT_FOUND, -1}, serialcase{"AB123", KQ_ERR_SERIAL_NUM_NOT_FOUND, -1},
    serialcase{"", KQ_ERR_SERIAL_NUM_NOT_FOUND, -1}, serialcase{nullptr, KQ_ERR_SERIAL_NUM_NOT_FOUND, -1}));

TEST_F(SerialTest, NullSerialOpensTheFirstCameraWithoutOne) {
    add_serial("AB12");
    add_serial("CD34");
    add_serial("", false);
    ASSERT_EQ(ls_enumdevices(), 3);
    int unnamed = -1;
    for (int i = 2; i >= 0; --i)
        if (std::string(ls_getserialnumber(i)).empty()) unnamed = i;
    ASSERT_GE(unnamed, 0);
    EXPECT_EQ(open_after_another(nullptr), 0);
    EXPECT_EQ(ls_currentdeviceindex(), unnamed);
}

TEST_F(SerialTest, EnumeratingAnEmptyBusWhileOpenThenOpeningBySerialStaysClosed) {
    add_serial("AB12");
    add_serial("CD34");
    ASSERT_EQ(ls_enumdevices(), 2);
    ASSERT_EQ(ls_opendevicebyindex(1), 0);
    bus().remove_all();
    EXPECT_EQ(ls_enumdevices(), 0);  // closes the open camera
    EXPECT_EQ(ls_opendevicebyserial("AB12"), KQ_ERR_NO_DEVICES_ATTACHED);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
}

}  // namespace
