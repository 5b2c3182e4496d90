// The test harness itself: the virtual bus seen through the real libusb.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LineSource.h"
#include "bus_fixture.h"
#include "usb_peer.h"
#include "kelvane_config.h"

namespace {

using kvsim::CameraConfig;
using kvsim::ControlFault;
using kvsim::Direction;

// Checks the virtual cameras from the host's side: tests plug them into the bus with add_camera,
// reach them through ordinary libusb calls, and compare the results with the configuration, the
// injected faults or what the camera recorded. The fixture owns one libusb context and at most one
// open handle, which the transfer helpers share. So a test adds its camera first, then calls
// open_only_camera, and claims interface 0 before it expects bulk data. Teardown releases things
// in the reverse order of setup.
class HarnessTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override {
        // Tests that only list devices leave handle_ null. An open handle has to be closed before
        // its context is destroyed.
        if (handle_) libusb_close(handle_);
        libusb_exit(ctx_);
        BusTest::TearDown();
    }

    // The caller gets a reference to each device and must release it with libusb_unref_device. The
    // leading :: picks the free function; without it the method would look for an overload of
    // itself.
    std::vector<libusb_device*> cameras_on_bus() { return ::cameras_on_bus(ctx_); }
    size_t count_cameras() {
        auto devs = cameras_on_bus();
        for (auto* d : devs) libusb_unref_device(d);
        return devs.size();
    }
    void open_only_camera() {
        handle_ = ::open_only_camera(ctx_);
        ASSERT_NE(handle_, nullptr) << "not exactly one camera on the bus, or it did not open";
    }
    // 0xC0 marks a vendor request to the device with an IN data stage. The result is the number of
    // bytes received, which may be less than len, or a negative libusb error.
    int vendor_in(uint8_t request, unsigned char* buf, uint16_t len) {
        return libusb_control_transfer(handle_, 0xC0, request, 0, 0, buf, len, 1000);
    }
    // 0x40 is the OUT counterpart. There is no data stage, so success returns 0 and value carries
    // the whole argument.
    int vendor_out(uint8_t request, uint16_t value) {
        return libusb_control_transfer(handle_, 0x40, request, value, 0, nullptr, 0, 1000);
    }
    // Reads endpoint 6 IN (0x86). Unlike the control helpers it returns 0 on success and puts the
    // byte count in got.
    int bulk(unsigned char* buf, int len, int* got, unsigned timeout = 1000) {
        return libusb_bulk_transfer(handle_, 0x86, buf, len, got, timeout);
    }
    static std::string ascii(libusb_device_handle* h, uint8_t index) {
        unsigned char s[256] = {};
        const int r = libusb_get_string_descriptor_ascii(h, index, s, sizeof s);
        // A positive r is the length without the terminator; an error or an empty descriptor gives
        // an empty string.
        return r > 0 ? std::string(reinterpret_cast<char*>(s), size_t(r)) : std::string();
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(HarnessTest, LibusbSeesCameraDescriptorsAndStrings) {
    CameraConfig cfg;
    cfg.serial = "H-0042";
    cfg.bcd_device = 0x0107;
    add_camera(cfg);
    open_only_camera();
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &d), 0);
    EXPECT_EQ(d.bcdDevice, 0x0107);
    EXPECT_EQ(ascii(handle_, d.iManufacturer), cfg.manufacturer);
    EXPECT_EQ(ascii(handle_, d.iProduct), cfg.product);
    EXPECT_EQ(ascii(handle_, d.iSerialNumber), "H-0042");

    // libusb allocates this descriptor, so it must be freed; c and itf are not to be used after
    // that.
    libusb_config_descriptor* c = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle_), &c), 0);
    ASSERT_EQ(c->bNumInterfaces, 1);
    const libusb_interface_descriptor& itf = c->interface[0].altsetting[0];
    ASSERT_EQ(itf.bNumEndpoints, 1);
    EXPECT_EQ(itf.endpoint[0].bEndpointAddress, 0x86);
    // The low two bits of bmAttributes hold the transfer type.
    EXPECT_EQ(itf.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
    libusb_free_config_descriptor(c);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), 0);
    EXPECT_EQ(libusb_release_interface(handle_, 0), 0);
}

// In USB a string index of 0 means that the device has no such string.
TEST_F(HarnessTest, CameraWithoutSerialHasIndexZero) {
    CameraConfig cfg;
    cfg.has_serial = false;
    add_camera(cfg);
    open_only_camera();
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &d), 0);
    EXPECT_EQ(d.iSerialNumber, 0);
}

TEST_F(HarnessTest, SeveralCamerasHaveTheirOwnAddresses) {
    CameraConfig a, b;
    a.serial = "A";
    b.serial = "B";
    add_camera(a);
    add_camera(b);
    auto devs = cameras_on_bus();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_NE(libusb_get_device_address(devs[0]), libusb_get_device_address(devs[1]));
    for (auto* d : devs) libusb_unref_device(d);
}

TEST_F(HarnessTest, LockedCameraIsListedButCannotBeOpened) {
    CameraConfig cfg;
    cfg.locked = true;
    add_camera(cfg);
    auto devs = cameras_on_bus();
    ASSERT_EQ(devs.size(), 1u);
    libusb_device_handle* h = nullptr;
    // Opened directly, not through open_only_camera, because here the failure is the expected
    // result; handle_ stays null.
    EXPECT_EQ(libusb_open(devs[0], &h), LIBUSB_ERROR_ACCESS);
    libusb_unref_device(devs[0]);
}

TEST_F(HarnessTest, VendorRequestsRoundTrip) {
    CameraConfig cfg;
    cfg.sensor_type = 0x1003;
    cfg.sensor_word2 = 258;
    auto& cam = add_camera(cfg);
    open_only_camera();
    unsigned char rec[7] = {};
    ASSERT_EQ(vendor_in(68, rec, 7), 7);
    // The last four bytes are the two configured words, low byte first: 0x1003 gives 03 10, and
    // 258 (0x0102) gives 02 01.
    const unsigned char want[7] = {8, 0xA5, 0xA5, 0x03, 0x10, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(rec, want, 7));

    EXPECT_EQ(vendor_out(48, 0x01), 0);
    EXPECT_EQ(vendor_out(49, 0x5A), 0);
    EXPECT_EQ(vendor_out(80, 0), 0);
    EXPECT_EQ(vendor_out(80, 0), 0);
    const auto s = cam.mcu1();
    EXPECT_EQ(s.code_write_protect, 1);
    EXPECT_EQ(s.power_supply, 0x5A);
    // No request in this test writes this field, so it still holds -1.
    EXPECT_EQ(s.data_write_protect, -1);
    EXPECT_EQ(s.fifo_resets, 2u);

    unsigned char b = 0;
    EXPECT_EQ(vendor_in(0x99, &b, 1), LIBUSB_ERROR_PIPE);  // unknown request: STALL
}

TEST_F(HarnessTest, ControlFaultsShapeTheReply) {
    struct Case { ControlFault fault; int expect; };
    std::vector<Case> cases = {
        {{ControlFault::Kind::short_reply, 3, {}, false}, 3},
        {{ControlFault::Kind::empty, 0, {}, false}, 0},
        {{ControlFault::Kind::stall, 0, {}, false}, LIBUSB_ERROR_PIPE},
        {{ControlFault::Kind::replace, 0, {7, 0xFF, 0xFF}, false}, 3},
    };
    auto& cam = add_camera();
    open_only_camera();
    for (const Case& c : cases) {
        // These faults are not one-shot (last field false), so each one stays until the next call
        // replaces it.
        cam.set_control_fault(68, Direction::in, c.fault);
        unsigned char rec[7] = {};
        EXPECT_EQ(vendor_in(68, rec, 7), c.expect) << int(c.fault.kind);
        // short_reply and replace both return 3, so only the content shows that the substitute
        // bytes arrived.
        if (c.fault.kind == ControlFault::Kind::replace) {
            EXPECT_EQ(rec[0], 7);
        }
    }
    cam.set_control_fault(68, Direction::in, {ControlFault::Kind::empty, 0, {}, true});
    unsigned char rec[7];
    EXPECT_EQ(vendor_in(68, rec, 7), 0);
    EXPECT_EQ(vendor_in(68, rec, 7), 7);  // once: the next reply is whole again
}

TEST_F(HarnessTest, NeverAnsweredControlTimesOut) {
    auto& cam = add_camera();
    open_only_camera();
    cam.set_control_fault(81, Direction::in, {ControlFault::Kind::never, 0, {}, true});
    unsigned char b = 0;
    // Calls libusb directly to wait 100 ms instead of the helper's 1000. The fault is one-shot, so
    // the same request is answered right after.
    EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 81, 0, 0, &b, 1, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(vendor_in(81, &b, 1), 1);
}

TEST_F(HarnessTest, BulkReadsTheCounterPatternAcrossTransfers) {
    add_camera();
    open_only_camera();
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    std::vector<unsigned char> buf(65536);
    // Runs on across transfers, because the pattern belongs to the stream and not to a transfer.
    // The reads start at 0, 4096, 8190 and 73726, so a camera that restarted the pattern for each
    // transfer would fail at the second one.
    uint64_t pos = 0;
    for (int len : {4096, 4094, 65536, 6}) {
        int got = 0;
        ASSERT_EQ(bulk(buf.data(), len, &got), 0);
        ASSERT_EQ(got, len);
        for (int i = 0; i < got; ++i, ++pos)
            ASSERT_EQ(buf[size_t(i)], kvsim::LineSource::counter_byte(pos)) << "at " << pos;
    }
}

TEST_F(HarnessTest, BulkStallAndClearHalt) {
    auto& cam = add_camera();
    open_only_camera();
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    cam.set_bulk_stall(true);
    unsigned char buf[4096];
    int got = 0;
    EXPECT_EQ(bulk(buf, 4096, &got), LIBUSB_ERROR_PIPE);
    // The test never calls set_bulk_stall(false): clearing the halt from the host must be enough
    // to make the endpoint work again.
    EXPECT_EQ(libusb_clear_halt(handle_, 0x86), 0);
    EXPECT_EQ(bulk(buf, 4096, &got), 0);
}

TEST_F(HarnessTest, NeverAnsweredBulkTimesOutThenWorks) {
    auto& cam = add_camera();
    open_only_camera();
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    // This stays on until it is switched off below, unlike a one-shot control fault, so the read
    // has to run into its 100 ms time-out.
    cam.with_lock([](kvsim::VirtualCamera& c) { c.line_source().set_never_answer(true); });
    unsigned char buf[4096];
    int got = 0;
    EXPECT_EQ(bulk(buf, 4096, &got, 100), LIBUSB_ERROR_TIMEOUT);
    cam.with_lock([](kvsim::VirtualCamera& c) { c.line_source().set_never_answer(false); });
    EXPECT_EQ(bulk(buf, 4096, &got), 0);
    EXPECT_EQ(got, 4096);
}

TEST_F(HarnessTest, UnplugGivesNoDeviceAndLeavesTheList) {
    auto& cam = add_camera();
    open_only_camera();
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    // The handle stays open while its device disappears. Control and bulk transfers on it must
    // both report the loss, and TearDown still closes it.
    bus().unplug(cam);
    unsigned char b[4096];
    int got = 0;
    EXPECT_EQ(vendor_in(81, b, 1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bulk(b, 4096, &got), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(count_cameras(), 0u);
}

TEST_F(HarnessTest, UnplugAfterBytesEndsTheStream) {
    auto& cam = add_camera();
    // 8192 bytes are exactly two reads of 4096, so the third read is the first to find the camera
    // gone.
    cam.unplug_after_bytes(8192);
    open_only_camera();
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    unsigned char b[4096];
    int got = 0;
    EXPECT_EQ(bulk(b, 4096, &got), 0);
    EXPECT_EQ(bulk(b, 4096, &got), 0);
    EXPECT_EQ(bulk(b, 4096, &got), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(vendor_in(81, b, 1), LIBUSB_ERROR_NO_DEVICE);
    // The bus removes the camera from enumeration on its own thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a removal that never happens into a failed expectation below instead of a
    // test that hangs.
    while (!bus().cameras().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(bus().cameras().empty());
    EXPECT_EQ(count_cameras(), 0u);
}

// The context exists before any camera does, so each count shows that libusb follows changes made
// after libusb_init. The reference first is used after a second add_camera and must still be valid
// then.
TEST_F(HarnessTest, CamerasAddedAndRemovedAfterInitAreSeen) {
    EXPECT_EQ(count_cameras(), 0u);
    auto& first = add_camera();
    EXPECT_EQ(count_cameras(), 1u);
    add_camera();
    EXPECT_EQ(count_cameras(), 2u);
    bus().unplug(first);
    EXPECT_EQ(count_cameras(), 1u);
}

TEST_F(HarnessTest, TraceRecordsSetupFieldsAndData) {
    auto& cam = add_camera();
    open_only_camera();
    // Drops whatever was traced while the camera was being opened, so that exactly the two
    // requests below remain.
    cam.clear_trace();
    unsigned char out[3] = {1, 2, 3};
    // 0x40/0x99 is unknown: stalled, but received and traced with its data.
    EXPECT_EQ(libusb_control_transfer(handle_, 0x40, 0x99, 0x1234, 0x5678, out, 3, 1000), LIBUSB_ERROR_PIPE);
    unsigned char rec[7];
    EXPECT_EQ(vendor_in(68, rec, 7), 7);
    const auto t = cam.trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].bmRequestType, 0x40);
    EXPECT_EQ(t[0].bRequest, 0x99);
    EXPECT_EQ(t[0].wValue, 0x1234);
    EXPECT_EQ(t[0].wIndex, 0x5678);
    EXPECT_EQ(t[0].wLength, 3);
    EXPECT_EQ(t[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(t[0].result, kvsim::TransferStatus::stall);
    EXPECT_EQ(t[1].bmRequestType, 0xC0);
    // For an IN request the trace holds the bytes the camera sent back.
    EXPECT_EQ(t[1].data.size(), 7u);
    // Numbers are printed in decimal (0x40 is 64, 0x99 is 153, 0x1234 is 4660, 0x5678 is 22136),
    // while the data bytes become two hex digits each.
    EXPECT_EQ(kvsim::ControlTrace::to_json_line(t[0]),
              "{\"bmRequestType\":64,\"bRequest\":153,\"wValue\":4660,\"wIndex\":22136,"
              "\"wLength\":3,\"data\":\"010203\",\"result\":\"stall\"}");
}

}  // namespace
