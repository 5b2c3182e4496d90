// The fault matrix: every fault the camera can show, at every moment of a camera's life,
// through the real libusb on the virtual camera. For each pair: no crash, no hang (the
// close returns), the documented result code from the request that meets the fault, and
// every byte already stored intact (the counter pattern, transfer by transfer).
#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "LineSource.h"
#include "api_fixture.h"

namespace {

using kvsim::Direction;
using kvsim::LineSource;
using kvsim::VirtualCamera;
using Kind = kvsim::ControlFault::Kind;

constexpr int kTransfer = 65536;     // bulk transfer length of every case
constexpr int kRing = 1048576;       // the smallest ring buffer: 16 transfers
constexpr unsigned kTimeout = 1000;  // control transfer time-out, ms

enum class Fault {
    unplug,          // the camera is gone
    bulk_stall,      // endpoint 0x86 answers STALL
    bulk_timeout,    // bulk transfers are never answered (the host's time-out ends them)
    short_transfer,  // every second bulk transfer carries half the bytes asked for
    control_stall,   // the sensor record request (68) is STALLed
    control_short,   // ... answered with 6 of its 7 bytes
    control_empty,   // ... answered with no data
    cpu2_garbled,    // CPU2 answers a register read with a garbled text
};

enum class Moment {
    before_open,  // listed, not yet open
    idle,         // open, the application reads nothing
    streaming,    // open, the application drains the stream
    ring_full,    // open, the ring buffer full and the thread holding a transfer
    during_close, // the fault comes, then the application closes at once
};

struct Case {
    Fault fault;
    Moment moment;
};

const char* name(Fault f) {
    switch (f) {
    case Fault::unplug: return "Unplug";
    case Fault::bulk_stall: return "BulkStall";
    case Fault::bulk_timeout: return "BulkTimeout";
    case Fault::short_transfer: return "ShortTransfer";
    case Fault::control_stall: return "ControlStall";
    case Fault::control_short: return "ControlShort";
    case Fault::control_empty: return "ControlEmpty";
    case Fault::cpu2_garbled: return "Cpu2Garbled";
    }
    return "?";
}

const char* name(Moment m) {
    switch (m) {
    case Moment::before_open: return "BeforeOpen";
    case Moment::idle: return "Idle";
    case Moment::streaming: return "Streaming";
    case Moment::ring_full: return "RingFull";
    case Moment::during_close: return "DuringClose";
    }
    return "?";
}

void PrintTo(const Case& c, std::ostream* os) { *os << name(c.fault) << "/" << name(c.moment); }

bool ends_stream(Fault f) { return f == Fault::unplug || f == Fault::bulk_stall; }
bool bulk_fault(Fault f) {
    return f == Fault::bulk_stall || f == Fault::bulk_timeout || f == Fault::short_transfer;
}

// The request that meets the fault, and what it must return.
struct Probe {
    int rc;
    int expected;
};

class FaultMatrix : public CameraTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        ls_initialize(kRing, kTransfer);
        cam = &add_camera();
        ASSERT_EQ(ls_enumdevices(), 1);
    }
    void TearDown() override {
        ls_initialize(KELVANE_DEFAULT_FIFO_SIZE, KELVANE_DEFAULT_PACKET_LENGTH);
        CameraTest::TearDown();
    }

    void inject(Fault f) {
        switch (f) {
        case Fault::unplug: bus().unplug(*cam); break;
        case Fault::bulk_stall: cam->set_bulk_stall(true); break;
        case Fault::bulk_timeout: source([](LineSource& s) { s.set_never_answer(true); }); break;
        case Fault::short_transfer: source([](LineSource& s) { s.set_short_every(2); }); break;
        case Fault::control_stall: cam->set_control_fault(68, Direction::in, {Kind::stall, 0, {}, false}); break;
        case Fault::control_short: cam->set_control_fault(68, Direction::in, {Kind::short_reply, 6, {}, false}); break;
        case Fault::control_empty: cam->set_control_fault(68, Direction::in, {Kind::empty, 0, {}, false}); break;
        case Fault::cpu2_garbled:
            cam->with_lock([](VirtualCamera& c) { c.cpu2().replace_register_replies(3, "gx:1000;"); });
            break;
        }
    }

    // Takes the fault away again (a camera that was unplugged stays gone).
    void clear(Fault f) {
        cam->set_bulk_stall(false);
        cam->clear_control_faults();
        source([](LineSource& s) {
            s.set_never_answer(false);
            s.set_short_every(0);
        });
        cam->with_lock([](VirtualCamera& c) { c.cpu2().clear_reply_faults(); });
        (void)f;
    }

    // The request that meets the fault, with the result the library documents for it.
    Probe probe(Fault f) {
        unsigned short type = 0, word2 = 0;
        unsigned int t = 0;
        switch (f) {
        case Fault::unplug: return {ls_getsensortype(&type, &word2, kTimeout), LIBUSB_ERROR_NO_DEVICE};
        case Fault::control_stall: return {ls_getsensortype(&type, &word2, kTimeout), LIBUSB_ERROR_PIPE};
        case Fault::control_short:
        case Fault::control_empty: return {ls_getsensortype(&type, &word2, kTimeout), KQ_ERR_CONTROL_TRANSFER};
        case Fault::cpu2_garbled: return {ls_getinttime(&t, kTimeout), KQ_ERR_GET_INVALID_FORMAT};
        case Fault::bulk_stall:
        case Fault::bulk_timeout:
        case Fault::short_transfer:
            // Bulk faults stay on the stream: control requests go on working.
            return {ls_getsensortype(&type, &word2, kTimeout), 0};
        }
        return {0, 0};
    }

    // Reads every whole transfer now stored, checking each against the counter pattern:
    // it starts where the camera's stream stood and follows the one before it, with a gap
    // only where the camera sent a short transfer (which is dropped).
    void drain_stored(bool gaps_allowed) {
        std::vector<unsigned char> chunk(kTransfer);
        while (ls_getpipe(nullptr, 0) >= kTransfer) {
            ASSERT_EQ(ls_getpipe(chunk.data(), kTransfer), kTransfer);
            check_chunk(chunk, gaps_allowed);
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(ls_getpipe(nullptr, 0) % kTransfer, 0) << "only whole transfers are stored";
    }

    // Waits for n more transfers and checks them.
    void read_transfers(int n, bool gaps_allowed) {
        std::vector<unsigned char> chunk(kTransfer);
        for (int k = 0; k < n; ++k) {
            while (ls_getpipe(nullptr, 0) < kTransfer) ls_waitforpipe(kTimeout);
            ASSERT_EQ(ls_getpipe(chunk.data(), kTransfer), kTransfer);
            check_chunk(chunk, gaps_allowed);
            if (HasFatalFailure()) return;
        }
    }

    void wait_for_full_ring() {
        // Full enough that the next transfer does not fit: the thread holds it.
        while (ls_getpipe(nullptr, 0) < kRing - kTransfer + 1) ls_waitforpipe(kTimeout);
    }

    uint64_t cam_position() {
        return cam->with_lock([](VirtualCamera& c) { return c.line_source().bytes_served(); });
    }

    uint64_t transfers_checked = 0;
    VirtualCamera* cam = nullptr;
    uint64_t next = 0;  // stream position the next stored transfer starts at

private:
    template <class F>
    void source(F f) {
        cam->with_lock([&](VirtualCamera& c) { f(c.line_source()); });
    }

    void check_chunk(const std::vector<unsigned char>& chunk, bool gaps_allowed) {
        uint32_t word = 0;
        std::memcpy(&word, chunk.data(), 4);
        const uint64_t start = uint64_t(word) * 4;
        if (gaps_allowed)
            ASSERT_GE(start, next) << "transfer " << transfers_checked << " repeats stream bytes";
        else
            ASSERT_EQ(start, next) << "transfer " << transfers_checked << " does not follow the one before";
        for (size_t b = 0; b < chunk.size(); ++b)
            ASSERT_EQ(chunk[b], LineSource::counter_byte(start + b))
                << "transfer " << transfers_checked << " byte " << b;
        next = start + chunk.size();
        ++transfers_checked;
    }
};

TEST_P(FaultMatrix, NoCrashNoHangDocumentedCodeStoredBytesIntact) {
    const Fault f = GetParam().fault;
    const Moment m = GetParam().moment;
    const bool gaps = f == Fault::short_transfer;

    // Reach the moment; the fault comes there.
    if (m == Moment::before_open) {
        inject(f);
        const int rc = ls_opendevicebyindex(0);
        if (f == Fault::unplug) {
            // libusb's code for a device that has gone, passed on; nothing is open.
            EXPECT_LT(rc, 0);
            EXPECT_GE(rc, -99) << ls_geterrorstring(rc);
            EXPECT_EQ(ls_currentdeviceindex(), -1);
            EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
            EXPECT_EQ(ls_closedevice(), 0);
            return;
        }
        ASSERT_EQ(rc, 0);
    } else {
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        if (m == Moment::streaming) read_transfers(8, false);
        if (m == Moment::ring_full) wait_for_full_ring();
        if (HasFatalFailure()) return;
        inject(f);
    }

    if (m == Moment::during_close) {
        // Close returns, whatever the camera is doing; the camera is then closed.
        const int rc = ls_closedevice();
        EXPECT_EQ(rc, f == Fault::unplug ? LIBUSB_ERROR_NO_DEVICE : 0) << ls_geterrorstring(rc);
        EXPECT_EQ(ls_currentdeviceindex(), -1);
        EXPECT_EQ(ls_getpipe(nullptr, 0), 0);
        unsigned short type = 0, word2 = 0;
        EXPECT_EQ(ls_getsensortype(&type, &word2, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
        if (f != Fault::unplug) {
            // The camera opens again and streams once the fault is gone.
            clear(f);
            // The new stream starts where the camera stands now: the thread reads from the
            // moment the open returns, so its position after the open may already be ahead.
            next = cam_position();
            ASSERT_EQ(ls_opendevicebyindex(0), 0);
            read_transfers(2, false);
            EXPECT_EQ(ls_closedevice(), 0);
        }
        return;
    }

    const Probe p = probe(f);
    EXPECT_EQ(p.rc, p.expected) << ls_geterrorstring(p.rc);
    EXPECT_EQ(ls_currentdeviceindex(), 0) << "a fault never closes the camera";

    // Everything stored before (and, unless the fault ends the stream, after) the fault
    // comes out intact.
    drain_stored(gaps);
    if (HasFatalFailure()) return;
    if (ends_stream(f)) {
        // A transfer the thread held for room still comes; then nothing more.
        while (ls_waitforpipe(300) > 0) {
            drain_stored(gaps);
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(ls_getpipe(nullptr, 0), 0) << "the stream has ended";
    } else if (bulk_fault(f)) {
        // Time-outs and short transfers are retried: the stream goes on once they stop.
        clear(f);
        read_transfers(4, gaps);
    } else {
        // Control faults leave the stream alone.
        read_transfers(4, false);
        clear(f);
        const Probe again = probe(f);
        EXPECT_EQ(again.rc, 0) << "the next request succeeds once the camera answers";
    }
    if (HasFatalFailure()) return;

    const int rc = ls_closedevice();
    EXPECT_EQ(rc, f == Fault::unplug ? LIBUSB_ERROR_NO_DEVICE : 0) << ls_geterrorstring(rc);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (Fault f : {Fault::unplug, Fault::bulk_stall, Fault::bulk_timeout, Fault::short_transfer,
                    Fault::control_stall, Fault::control_short, Fault::control_empty, Fault::cpu2_garbled})
        for (Moment m : {Moment::before_open, Moment::idle, Moment::streaming, Moment::ring_full,
                         Moment::during_close})
            cases.push_back({f, m});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(name(info.param.fault)) + "_" + name(info.param.moment);
                         });

}  // namespace
