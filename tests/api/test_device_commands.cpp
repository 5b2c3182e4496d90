// Vendor requests of the device commands on the wire, and their failure paths.
#include "open_camera.h"

#include <libusb.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks the device commands as single vendor requests to the camera, with their results and
// failure paths. A shared table pairs each call with the request it must produce, and is run once
// with a camera open and once without. Other tests set the virtual camera's configuration or plant
// control faults, then compare the return code and out-values. Two checks come before any USB
// traffic: the confirmation key of the guarded commands and null output pointers.
constexpr unsigned int kTimeout = 1000;
// Needed by ls_cwp, ls_psy and ls_dwp; with any other value tried here they refuse to act.
constexpr unsigned int kKey = KELVANE_CONFIRMATION_KEY;

using kvtest::vendor_requests;

using DeviceCommands = OpenCameraTest;

// One command and the setup fields its request must carry. The index field is missing because it
// is 0 for every command in the table.
struct wirecase {
    const char* name;
    std::function<int()> call;
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wLength;
};

const std::vector<wirecase>& wirecases()
{
    // Static because the lambdas capture nothing and stay in a table that outlives this call, so
    // their output targets must live as long.
    static unsigned char byte;
    static unsigned short type, word2;
    static const std::vector<wirecase> cases = {
        {"ep6stat", [] { return ls_ep6stat(&byte, kTimeout); }, 0xC0, 81, 0, 1},
        {"getpowerpins", [] { return ls_getpowerpins(&byte, kTimeout); }, 0xC0, 51, 0, 1},
        {"getsensortype", [] { return ls_getsensortype(&type, &word2, kTimeout); }, 0xC0, 68, 0, 7},
        {"resetfifo", [] { return ls_resetfifo(kTimeout); }, 0x40, 80, 0, 0},
        {"cwp", [] { return ls_cwp(0xA7, kKey, kTimeout); }, 0x40, 48, 0xA7, 0},
        {"psy", [] { return ls_psy(0x01, kKey, kTimeout); }, 0x40, 49, 0x01, 0},
        {"dwp", [] { return ls_dwp(0xFF, kKey, kTimeout); }, 0x40, 50, 0xFF, 0},
    };
    return cases;
}

TEST_F(DeviceCommands, EachCommandSendsItsRequest)
{
    kvsim::VirtualCamera& camera = open_camera();
    for (const wirecase& c : wirecases()) {
        // Forgets earlier requests, including any made while opening, so exactly one may remain
        // after the call.
        camera.clear_trace();
        EXPECT_EQ(c.call(), 0) << c.name;
        const auto sent = vendor_requests(camera);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].bmRequestType, c.bmRequestType) << c.name;
        EXPECT_EQ(sent[0].bRequest, c.bRequest) << c.name;
        EXPECT_EQ(sent[0].wValue, c.wValue) << c.name;
        EXPECT_EQ(sent[0].wIndex, 0) << c.name;
        EXPECT_EQ(sent[0].wLength, c.wLength) << c.name;
        // The outbound commands carry their setting in wValue and have no data stage.
        if (c.bmRequestType == 0x40) {
            EXPECT_TRUE(sent[0].data.empty()) << c.name;
        }
    }
}

TEST_F(DeviceCommands, NoCameraOpenGivesInvalidHandleAndSendsNothing)
{
    // The camera is plugged in and listed but not opened, so the refusal depends on the missing
    // handle and not on an empty bus.
    kvsim::VirtualCamera& camera = add_camera();
    ASSERT_EQ(ls_enumdevices(), 1);
    camera.clear_trace();
    for (const wirecase& c : wirecases())
        EXPECT_EQ(c.call(), KQ_ERR_USB_INVALID_HANDLE) << c.name;
    EXPECT_TRUE(vendor_requests(camera).empty());
}

TEST_F(DeviceCommands, OneByteReadsDeliverTheCamerasByte)
{
    kvsim::CameraConfig cfg;
    cfg.ep6_status = 0x5C;
    cfg.power_pins = 0x81;
    open_camera(cfg);
    unsigned char status = 0, pins = 0;
    EXPECT_EQ(ls_ep6stat(&status, kTimeout), 0);
    EXPECT_EQ(status, 0x5C);
    EXPECT_EQ(ls_getpowerpins(&pins, kTimeout), 0);
    EXPECT_EQ(pins, 0x81);
}

TEST_F(DeviceCommands, OneByteReadsStoreZeroOnEveryFailure)
{
    using Kind = kvsim::ControlFault::Kind;
    struct failcase { Kind kind; int expected; };
    // An empty reply is a successful transfer for libusb, so the library has to notice the missing
    // byte itself; a stall comes back as libusb's own code.
    const failcase cases[] = {
        {Kind::empty, KQ_ERR_CONTROL_TRANSFER},
        {Kind::stall, LIBUSB_ERROR_PIPE},
    };
    kvsim::CameraConfig cfg;
    cfg.ep6_status = 0x5C;
    cfg.power_pins = 0x81;
    kvsim::VirtualCamera& camera = open_camera(cfg);
    for (const failcase& f : cases) {
        for (uint8_t request : {uint8_t(81), uint8_t(51)}) {
            kvsim::ControlFault fault;
            fault.kind = f.kind;
            camera.set_control_fault(request, kvsim::Direction::in, fault);
            // Differs from 0 and from both configured bytes, so the check can tell a cleared value
            // from an untouched or a delivered one.
            unsigned char value = 0xEE;
            const int rc = request == 81 ? ls_ep6stat(&value, kTimeout) : ls_getpowerpins(&value, kTimeout);
            EXPECT_EQ(rc, f.expected) << int(request);
            EXPECT_EQ(value, 0) << int(request);
            camera.clear_control_faults();
        }
    }
    // With no camera open the out-value is cleared too.
    ls_closedevice();
    unsigned char value = 0xEE;
    EXPECT_EQ(ls_ep6stat(&value, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(value, 0);
}

TEST_F(DeviceCommands, GuardedCommandsKeepTheSettingOnTheCamera)
{
    kvsim::VirtualCamera& camera = open_camera();
    EXPECT_EQ(ls_cwp(1, kKey, kTimeout), 0);
    EXPECT_EQ(ls_psy(2, kKey, kTimeout), 0);
    EXPECT_EQ(ls_dwp(3, kKey, kTimeout), 0);
    // Three different values show that each command reaches its own field and none overwrites
    // another.
    const kvsim::Mcu1Commands::State state = camera.mcu1();
    EXPECT_EQ(state.code_write_protect, 1);
    EXPECT_EQ(state.power_supply, 2);
    EXPECT_EQ(state.data_write_protect, 3);
}

TEST_F(DeviceCommands, WrongKeyIsRefusedBeforeAnythingElse)
{
    // Refused first even with no camera open.
    for (auto guarded : {ls_cwp, ls_dwp, ls_psy}) {
        // No camera is open yet, so a handle check made first would give KQ_ERR_USB_INVALID_HANDLE
        // instead. A key that is off by one is refused just like 0.
        EXPECT_EQ(guarded(1, kKey + 1, kTimeout), KQ_ERR_POWER_SECURITY);
        EXPECT_EQ(guarded(1, 0, kTimeout), KQ_ERR_POWER_SECURITY);
    }
    kvsim::VirtualCamera& camera = open_camera();
    for (auto guarded : {ls_cwp, ls_dwp, ls_psy})
        EXPECT_EQ(guarded(1, ~kKey, kTimeout), KQ_ERR_POWER_SECURITY);
    EXPECT_TRUE(vendor_requests(camera).empty());
    // -1 is what the field holds before any command has set it.
    EXPECT_EQ(camera.mcu1().code_write_protect, -1);
}

TEST_F(DeviceCommands, ResetFifoIsCounted)
{
    kvsim::VirtualCamera& camera = open_camera();
    EXPECT_EQ(ls_resetfifo(kTimeout), 0);
    EXPECT_EQ(ls_resetfifo(kTimeout), 0);
    EXPECT_EQ(camera.mcu1().fifo_resets, 2u);
}

TEST_F(DeviceCommands, LibusbErrorsArePassedThrough)
{
    kvsim::VirtualCamera& camera = open_camera();
    kvsim::ControlFault stall;
    stall.kind = kvsim::ControlFault::Kind::stall;
    // The fault is tied to request number and direction, and the FIFO reset is an outbound
    // request.
    camera.set_control_fault(80, kvsim::Direction::out, stall);
    EXPECT_EQ(ls_resetfifo(kTimeout), LIBUSB_ERROR_PIPE);
    camera.clear_control_faults();
    EXPECT_EQ(ls_resetfifo(kTimeout), 0);  // the camera stays open and usable

    // The library still holds its handle after the unplugging, so the error now comes from libusb
    // and not from the check for an open camera.
    bus().unplug(camera);
    EXPECT_EQ(ls_resetfifo(kTimeout), LIBUSB_ERROR_NO_DEVICE);
    // Non-zero start values show that the failed read clears both results.
    unsigned short type = 1, word2 = 1;
    EXPECT_EQ(ls_getsensortype(&type, &word2, kTimeout), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(word2, 0);
}

TEST_F(DeviceCommands, NullOutPointerGivesEinvalAndSendsNothing)
{
    kvsim::VirtualCamera& camera = open_camera();
    unsigned short value = 0;
    EXPECT_EQ(ls_ep6stat(nullptr, kTimeout), EINVAL);
    EXPECT_EQ(ls_getpowerpins(nullptr, kTimeout), EINVAL);
    EXPECT_EQ(ls_getsensortype(nullptr, &value, kTimeout), EINVAL);
    EXPECT_EQ(ls_getsensortype(&value, nullptr, kTimeout), EINVAL);
    EXPECT_TRUE(vendor_requests(camera).empty());
    // EINVAL is a positive errno value, and the library's error text function hands it the
    // system's own wording.
    EXPECT_STREQ(ls_geterrorstring(EINVAL), strerror(EINVAL));
}

// A raw sensor record with the return code and the two values it must lead to.
struct recordcase {
    const char* name;
    std::vector<uint8_t> record;
    int expected;
    unsigned short type;
    unsigned short word2;
};

TEST_F(DeviceCommands, SensorRecordCases)
{
    // Byte 0 tells whether a head is connected: 8 passes, 7 and 0 do not. Bytes 1 and 2 must both
    // be 0xA5. The type has its low byte first, so 0x00, 0x10 is 0x1000, but the second word has
    // its high byte first, so 0x02, 0x01 is 258. A missing head is reported ahead of a bad marker,
    // and in both cases the values are still delivered. Only a record shorter than 7 bytes gives
    // zeros.
    const recordcase cases[] = {
        {"valid", {8, 0xA5, 0xA5, 0x00, 0x10, 0x02, 0x01}, 0, 0x1000, 258},
        {"no head", {7, 0xA5, 0xA5, 0x00, 0x10, 0x02, 0x01}, KQ_ERROR_SENSOR_NOT_CONNECTED, 0x1000, 258},
        {"no head, bad marker", {0, 0xFF, 0xFF, 0x12, 0x10, 0, 0}, KQ_ERROR_SENSOR_NOT_CONNECTED, 0x1012, 0},
        {"bad marker", {8, 0xFF, 0xFF, 0x00, 0x10, 0x02, 0x01}, KQ_ERROR_SENSOR_EEP_INVALID, 0x1000, 258},
        {"unlisted type", {8, 0xA5, 0xA5, 0x0C, 0x10, 0, 0}, 0, 0x100C, 0},
        {"six bytes", {8, 0xA5, 0xA5, 0x00, 0x10, 0x02}, KQ_ERR_CONTROL_TRANSFER, 0, 0},
        {"empty", {}, KQ_ERR_CONTROL_TRANSFER, 0, 0},
    };
    kvsim::VirtualCamera& camera = open_camera();
    for (const recordcase& c : cases) {
        kvsim::ControlFault reply;
        // Swaps the camera's own answer for the record of this case, whose length may also be
        // wrong.
        reply.kind = kvsim::ControlFault::Kind::replace;
        reply.bytes = c.record;
        camera.set_control_fault(68, kvsim::Direction::in, reply);
        unsigned short type = 0xEEEE, word2 = 0xEEEE;
        EXPECT_EQ(ls_getsensortype(&type, &word2, kTimeout), c.expected) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(word2, c.word2) << c.name;
    }
}

TEST_F(DeviceCommands, SensorRecordFromTheCameraConfiguration)
{
    kvsim::CameraConfig cfg;
    cfg.sensor_type = 0x1004;
    // The two bytes differ, so reading them in the wrong order would give 0x2103.
    cfg.sensor_word2 = 0x0321;
    open_camera(cfg);
    unsigned short type = 0, word2 = 0;
    EXPECT_EQ(ls_getsensortype(&type, &word2, kTimeout), 0);
    EXPECT_EQ(type, 0x1004);
    EXPECT_EQ(word2, 0x0321);
}

} // namespace
