// Interface 0 of a camera is held by one open file at a time, as the kernel holds it: the
// library against a second open file of the camera's node, as another program's would be.
#include <libusb.h>

#include <cstdint>
#include <vector>

#include "LineSource.h"
#include "api_fixture.h"
#include "kelvane.h"
#include "usb_peer.h"

namespace {

class ClaimTest : public CameraTest {
protected:
    void SetUp() override {
        CameraTest::SetUp();
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override {
        if (handle_) libusb_close(handle_);
        libusb_exit(ctx_);
        CameraTest::TearDown();
    }

    void open_only_camera() {
        handle_ = ::open_only_camera(ctx_);
        ASSERT_NE(handle_, nullptr) << "not exactly one camera on the bus, or it did not open";
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

// Interface 0 is held by one open file at a time, as the kernel holds it: the test's own
// libusb handle is a second open file of the camera's node, as another program's would be.
TEST_F(ClaimTest, OpenWhileAnotherFileHoldsTheInterfaceFailsBusyUntilItIsReleased) {
    add_camera();
    open_only_camera();
    ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    ASSERT_EQ(ls_enumdevices(), 1) << "listing opens without claiming";
    EXPECT_EQ(ls_opendevicebyindex(0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(ls_currentdeviceindex(), -1);
    EXPECT_EQ(ls_getpipe(nullptr, 0), 0) << "no stream without the interface";
    ASSERT_EQ(libusb_release_interface(handle_, 0), 0);
    EXPECT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_EQ(ls_closedevice(), 0);
}

TEST_F(ClaimTest, AnotherFileCannotClaimWhileTheLibraryStreamsAndTheStreamGoesOn) {
    add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    open_only_camera();
    EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(handle_, 1), LIBUSB_ERROR_NOT_FOUND) << "the camera has interface 0 only";
    uint64_t pos = 0;
    std::vector<unsigned char> buf(65536);
    while (pos < (4u << 20)) {
        ls_waitforpipe(1000);
        const int got = ls_getpipe(buf.data(), int(buf.size()));
        for (int i = 0; i < got; ++i, ++pos)
            ASSERT_EQ(buf[size_t(i)], kvsim::LineSource::counter_byte(pos)) << "at " << pos;
    }
    EXPECT_EQ(ls_closedevice(), 0);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), 0) << "closing gives the interface back";
    EXPECT_EQ(libusb_release_interface(handle_, 0), 0);
}

}  // namespace
