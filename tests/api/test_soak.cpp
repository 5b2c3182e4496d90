// The soak: the stream runs for a given time while random faults and replugs hit the
// camera; after each fault that ends the stream the camera is closed and opened again.
// Every byte that arrives is checked against the counter pattern. Run by scripts/soak.sh
// (KELVANE_SOAK_SECONDS, KELVANE_SOAK_SEED); without KELVANE_SOAK_SECONDS it is skipped.
#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "LineSource.h"
#include "api_fixture.h"

namespace {

using kvsim::Direction;
using kvsim::LineSource;
using kvsim::VirtualCamera;
using Kind = kvsim::ControlFault::Kind;
using Clock = std::chrono::steady_clock;

// Also the packet length given to ls_initialize, so the ring buffer fills in units of this size
// and drain() can take one transfer at a time.
constexpr int kTransfer = 65536;
constexpr unsigned kTimeout = 1000;

// fault_kinds stays last: it sizes kFaultNames and injected and bounds the random pick. The names
// in kFaultNames must keep the order of these values.
enum Fault { unplug, unplug_after, bulk_stall, bulk_timeout, short_transfers, control_stall,
             control_short, control_empty, cpu2_garbled, fault_kinds };
const char* const kFaultNames[fault_kinds] = {"unplug", "unplug-after-bytes", "bulk-stall", "bulk-timeout",
                                              "short-transfers", "control-stall", "control-short",
                                              "control-empty", "cpu2-garbled"};

class Soak : public CameraTest {
protected:
    void TearDown() override {
        ls_initialize(KELVANE_DEFAULT_FIFO_SIZE, KELVANE_DEFAULT_PACKET_LENGTH);
        CameraTest::TearDown();
    }

    // Plugs a new camera in and opens it; the stream starts at the camera's position 0.
    void replug() {
        // The result is ignored because inject() has already closed the camera after an unplug,
        // and at the start of the test none is open.
        ls_closedevice();
        bus().remove_all();
        cam = &add_camera();
        ASSERT_EQ(ls_enumdevices(), 1);
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        next = 0;
        ++reopens;
    }

    // Closes and opens the same camera (after a stall); the stream goes on where the
    // camera stands.
    void reopen() {
        ASSERT_EQ(ls_closedevice(), 0);
        cam->set_bulk_stall(false);
        // Read between close and open: the old stream no longer takes bytes and the new one has
        // not begun, so the position cannot move. Unread bytes went with the old ring buffer and
        // are not expected again.
        next = cam->with_lock([](VirtualCamera& c) { return c.line_source().bytes_served(); });
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        ++reopens;
    }

    // Takes every whole transfer stored and checks it byte for byte. Returns their number.
    int drain(bool gaps_allowed) {
        int n = 0;
        while (ls_getpipe(nullptr, 0) >= kTransfer) {
            if (ls_getpipe(chunk.data(), kTransfer) != kTransfer) { error("short read from the ring buffer"); return n; }
            uint32_t word = 0;
            std::memcpy(&word, chunk.data(), 4);
            // The counter pattern carries its own position: the first word of a transfer is its
            // byte offset divided by 4. The fourth transfer starts at byte 196608, so its word is
            // 49152, and 49152 * 4 gives the offset back.
            const uint64_t start = uint64_t(word) * 4;
            // Even where gaps are allowed, a start below next means repeated or reordered data and
            // is an error.
            if (gaps_allowed ? start < next : start != next) error("transfer out of sequence");
            for (size_t b = 0; b < chunk.size(); ++b)
                if (chunk[b] != LineSource::counter_byte(start + b)) { error("byte differs"); break; }
            // Follows the position found, not the one expected, so one gap is reported once and
            // not again for each later transfer.
            next = start + chunk.size();
            bytes_checked += chunk.size();
            ++n;
        }
        return n;
    }

    void expect_code(int got, int want, const char* what) {
        if (got != want) {
            std::printf("soak: %s gave %d, expected %d\n", what, got, want);
            error("unexpected result code");
        }
    }
    // ADD_FAILURE does not end the test, so the soak goes on; the main loop stops once errors
    // reaches 10.
    void error(const char* what) {
        ++errors;
        ADD_FAILURE() << what << " (after " << bytes_checked << " bytes checked)";
    }

    // Streams for a while, checking, until `transfers` have arrived or the stream stops.
    void stream(int transfers, bool gaps_allowed) {
        int got = 0;
        while (got < transfers) {
            // Gives up only when the wait ran out and nothing is stored. drain() takes all that is
            // there, so got may pass transfers.
            if (ls_waitforpipe(kTimeout) == 0 && ls_getpipe(nullptr, 0) == 0) return;
            got += drain(gaps_allowed);
        }
    }

    // The stream has ended: take the rest (a transfer held for room may still come).
    void drain_to_end(bool gaps_allowed) {
        // Draining comes first because it makes the room a held transfer needs; the wait then
        // gives the reader thread time to store it.
        do drain(gaps_allowed);
        while (ls_waitforpipe(300) > 0);
    }

    void inject(Fault f, std::mt19937& rng) {
        unsigned short type = 0, word2 = 0;
        unsigned int t = 0;
        switch (f) {
        case unplug:
            stream(std::uniform_int_distribution<int>(0, 20)(rng), false);
            bus().unplug(*cam);
            expect_code(ls_getsensortype(&type, &word2, kTimeout), LIBUSB_ERROR_NO_DEVICE, "request after unplug");
            drain_to_end(false);
            expect_code(ls_closedevice(), LIBUSB_ERROR_NO_DEVICE, "close after unplug");
            replug();
            break;
        case unplug_after:
            // The extra 100 bytes put the limit inside a transfer: a draw of 3 gives 196708, three
            // whole transfers and a part of the fourth. The 1000 transfers asked for next are more
            // than can come, so stream() returns because the data ends.
            cam->unplug_after_bytes(std::uniform_int_distribution<uint64_t>(0, 64)(rng) * kTransfer + 100);
            stream(1000, false);
            drain_to_end(false);
            expect_code(ls_closedevice(), LIBUSB_ERROR_NO_DEVICE, "close after unplug");
            replug();
            break;
        case bulk_stall:
            cam->set_bulk_stall(true);
            drain_to_end(false);
            reopen();
            break;
        case bulk_timeout:
            // Only the bulk stream falls silent; control requests must still be answered.
            // Afterwards the same stream has to go on without a gap, so there is no reopen.
            cam->with_lock([](VirtualCamera& c) { c.line_source().set_never_answer(true); });
            expect_code(ls_getsensortype(&type, &word2, kTimeout), 0, "request while the stream times out");
            drain(false);
            cam->with_lock([](VirtualCamera& c) { c.line_source().set_never_answer(false); });
            stream(2, false);
            break;
        case short_transfers:
            cam->with_lock([&](VirtualCamera& c) {
                // A draw of 1 makes every transfer short; none is stored, and stream() returns
                // after its timeout.
                c.line_source().set_short_every(std::uniform_int_distribution<uint32_t>(1, 4)(rng));
            });
            stream(8, true);
            cam->with_lock([](VirtualCamera& c) { c.line_source().set_short_every(0); });
            // Gaps stay allowed, since dropped transfers may lie between the last one checked and
            // the next.
            stream(2, true);
            break;
        case control_stall:
        case control_short:
        case control_empty: {
            const Kind k = f == control_stall ? Kind::stall : f == control_short ? Kind::short_reply : Kind::empty;
            cam->set_control_fault(68, Direction::in, {k, 6, {}, true});
            // A stall comes back as libusb's own code, a short or empty reply as the library's.
            // The request after it must succeed, so the fault may spoil one reply only.
            expect_code(ls_getsensortype(&type, &word2, kTimeout),
                        f == control_stall ? LIBUSB_ERROR_PIPE : KQ_ERR_CONTROL_TRANSFER, "faulty sensor record");
            expect_code(ls_getsensortype(&type, &word2, kTimeout), 0, "next sensor record");
            break;
        }
        case cpu2_garbled:
            cam->with_lock([](VirtualCamera& c) { c.cpu2().replace_next_reply("g3:abc;"); });
            expect_code(ls_getinttime(&t, kTimeout), KQ_ERR_GET_INVALID_FORMAT, "garbled CPU2 reply");
            expect_code(ls_getinttime(&t, kTimeout), 0, "next CPU2 reply");
            break;
        case fault_kinds: break;
        }
        ++injected[f];
    }

    VirtualCamera* cam = nullptr;
    std::vector<unsigned char> chunk = std::vector<unsigned char>(kTransfer);
    uint64_t next = 0;
    uint64_t bytes_checked = 0;
    uint64_t errors = 0;
    uint64_t reopens = 0;
    uint64_t injected[fault_kinds] = {};
};

TEST_F(Soak, RandomFaultsAndReplugs) {
    const char* seconds_text = std::getenv("KELVANE_SOAK_SECONDS");
    if (!seconds_text || !*seconds_text) GTEST_SKIP() << "set KELVANE_SOAK_SECONDS (scripts/soak.sh)";
    const int seconds = std::atoi(seconds_text);
    const char* seed_text = std::getenv("KELVANE_SOAK_SEED");
    // The seed is printed below so that a run's random draws can be repeated through
    // KELVANE_SOAK_SEED; thread timing still varies.
    const unsigned seed = seed_text && *seed_text ? unsigned(std::strtoul(seed_text, nullptr, 10))
                                                  : unsigned(std::random_device{}());
    std::printf("soak: %d s, seed %u\n", seconds, seed);
    std::mt19937 rng(seed);

    // Must come before replug(), as the sizes take effect at the next open.
    ls_initialize(0, kTransfer);  // a small ring buffer, so that it fills now and then
    replug();
    // The first open is not a reopen.
    reopens = 0;
    if (HasFatalFailure()) return;

    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && errors < 10) {
        stream(std::uniform_int_distribution<int>(1, 64)(rng), false);
        // About one round in four. The buffer holds 16 transfers; the loop waits for more than
        // 983040 bytes, the point from which another transfer no longer fits.
        if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            // Let the ring buffer fill before the fault.
            while (ls_getpipe(nullptr, 0) < 1048576 - kTransfer + 1 && ls_waitforpipe(kTimeout) > 0) {}
        }
        inject(Fault(std::uniform_int_distribution<int>(0, fault_kinds - 1)(rng)), rng);
        // A failed ASSERT in replug() or reopen() leaves only that function, so it has to be asked
        // for here.
        if (HasFatalFailure()) break;
    }
    // A negative code passes too, because the loop may have ended with the camera gone.
    EXPECT_EQ(ls_closedevice() <= 0, true);

    uint64_t total = 0;
    std::printf("soak: faults injected:");
    for (int f = 0; f < fault_kinds; ++f) {
        std::printf(" %s %llu", kFaultNames[f], static_cast<unsigned long long>(injected[f]));
        total += injected[f];
    }
    std::printf("\nsoak: faults injected %llu, reopens %llu, bytes checked %llu, errors found %llu\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(reopens),
                static_cast<unsigned long long>(bytes_checked), static_cast<unsigned long long>(errors));
    RecordProperty("faults_injected", static_cast<int>(total));
    RecordProperty("reopens", static_cast<int>(reopens));
    EXPECT_EQ(errors, 0u);
    // Keeps a run in which no data arrived from passing.
    EXPECT_GT(bytes_checked, 0u);
}

}  // namespace
