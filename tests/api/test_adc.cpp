// The ADC registers on the wire and against the virtual camera's ADC.
#include "LineFormat.h"
#include "open_camera.h"

#include <libusb.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// Calls the exported ADC functions on a virtual camera and checks the result codes, the values
// read back and the control requests that the camera recorded. Tables pair a function with the
// request or value expected of it, and tests loop over them, often clearing the trace first so
// that it holds one call's requests. Faults set on the camera shorten, replace or stall a transfer
// to reach the error paths. The last fixture leaves the requests aside and reads the line stream,
// to see gain and offset act on the samples.
constexpr unsigned int kTimeout = 1000;
using Kind = kvsim::ControlFault::Kind;
using kvsim::Direction;
using kvtest::fault;

// The fixture itself opens no camera: a test calls open_camera when it needs one, and
// EveryOperationNeedsAnOpenCamera depends on there being none.
class Adc : public OpenCameraTest {};

// ---- single registers -------------------------------------------------------------------

struct setter_case {
    const char* name;
    int (*set)(unsigned short, unsigned int);
    int (*get)(unsigned short*, unsigned int);
    // The register number in the top four bits of the request's value; the low nine bits are left
    // for the setting.
    uint16_t address;
};

// Configuration and multiplexer are missing here because their setters first ask for the sensor
// type and send a masked value; the masked table covers them.
const setter_case channel_registers[] = {
    {"pga1 (red gain)", ls_setadcpga1, ls_getadcpga1, 0x2000},
    {"pga2 (green gain)", ls_setadcpga2, ls_getadcpga2, 0x3000},
    {"pga3 (blue gain)", ls_setadcpga3, ls_getadcpga3, 0x4000},
    {"offset1 (red offset)", ls_setadcoffset1, ls_getadcoffset1, 0x5000},
    {"offset2 (green offset)", ls_setadcoffset2, ls_getadcoffset2, 0x6000},
    {"offset3 (blue offset)", ls_setadcoffset3, ls_getadcoffset3, 0x7000},
};

TEST_F(Adc, ChannelSetterSendsAddressAndNineBitValue)
{
    auto& camera = open_camera();
    // value given -> the 9 bits in the request's value
    const struct { uint16_t value, bits; } values[] = {{0, 0}, {5, 5}, {0x1FF, 0x1FF}, {0x3FF, 0x1FF}, {0xFFFF, 0x1FF}};
    for (const setter_case& c : channel_registers) {
        for (const auto& v : values) {
            // Without this the earlier calls would still be in the trace and the count of one
            // request would fail.
            camera.clear_trace();
            ASSERT_EQ(c.set(v.value, kTimeout), 0) << c.name;
            const auto s = sent(camera);
            ASSERT_EQ(s.size(), 1u) << c.name;
            EXPECT_EQ(s[0].bmRequestType, 0x40) << c.name;
            EXPECT_EQ(s[0].bRequest, 64) << c.name;
            // Bits above the ninth must be cut off before the address is added, or they would
            // change the register number: 0xFFFF would turn 0x2000 into 0xFFFF, not 0x21FF.
            EXPECT_EQ(s[0].wValue, c.address | v.bits) << c.name << " value " << v.value;
            EXPECT_EQ(s[0].wIndex, 0) << c.name;
            EXPECT_EQ(s[0].wLength, 0) << c.name;
        }
    }
}

// The expected words are written out here instead of being computed from the table: 0x3FF is cut
// to 0x1FF, and 0x2000 | 0x1FF is 0x21FF.
TEST_F(Adc, ExamplesOfRegisterWords)
{
    auto& camera = open_camera();
    ASSERT_EQ(ls_setadcpga1(0x3FF, kTimeout), 0);
    ASSERT_EQ(ls_setadcoffset3(5, kTimeout), 0);
    const auto s = sent(camera);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].wValue, 0x21FF);
    EXPECT_EQ(s[1].wValue, 0x7005);
}

struct getter_case {
    const char* name;
    int (*get)(unsigned short*, unsigned int);
    // Equals reg shifted left by 12 bits, so register 5 is read with 0x5000.
    uint16_t address;
    unsigned reg;
};

const getter_case getters[] = {
    {"config", ls_getadcconfig, 0x0000, 0}, {"mux", ls_getadcmux, 0x1000, 1},
    {"pga1", ls_getadcpga1, 0x2000, 2},     {"pga2", ls_getadcpga2, 0x3000, 3},
    {"pga3", ls_getadcpga3, 0x4000, 4},     {"offset1", ls_getadcoffset1, 0x5000, 5},
    {"offset2", ls_getadcoffset2, 0x6000, 6}, {"offset3", ls_getadcoffset3, 0x7000, 7},
};

TEST_F(Adc, GetterReadsTwoBytesOfItsRegister)
{
    kvsim::CameraConfig cfg;
    // Gives each register its own value, with differing bytes, so that a wrong register or swapped
    // bytes show up: register 3 holds 0x0300 + 0x11 + 3 = 0x0314.
    for (unsigned r = 0; r < 8; ++r) cfg.adc_factory[r] = uint16_t(0x0100 * r + 0x11 + r);
    auto& camera = open_camera(cfg);
    for (const getter_case& g : getters) {
        camera.clear_trace();
        // A fill that matches none of the factory values, so a getter that never stores its result
        // is noticed.
        unsigned short value = 0xDEAD;
        ASSERT_EQ(g.get(&value, kTimeout), 0) << g.name;
        EXPECT_EQ(value, cfg.adc_factory[g.reg]) << g.name;
        const auto s = sent(camera);
        ASSERT_EQ(s.size(), 1u) << g.name;
        EXPECT_EQ(s[0].bmRequestType, 0xC0) << g.name;
        EXPECT_EQ(s[0].bRequest, 64) << g.name;
        EXPECT_EQ(s[0].wValue, g.address) << g.name;
        EXPECT_EQ(s[0].wLength, 2) << g.name;
    }
}

TEST_F(Adc, ChannelRegisterKeepsWhatWasWritten)
{
    open_camera();
    for (const setter_case& c : channel_registers) {
        // Bits 9 to 15 are set and bit 8 is clear, so the low nine bits are 0x05A. Passed on
        // uncut, the top bits would have addressed another register.
        ASSERT_EQ(c.set(0xFE5A, kTimeout), 0) << c.name;
        unsigned short value = 0;
        ASSERT_EQ(c.get(&value, kTimeout), 0) << c.name;
        EXPECT_EQ(value, 0x005A) << c.name;   // 9 bits kept
    }
}

TEST_F(Adc, RegisterReadOfOtherLengthsAndAllSixteenBits)
{
    auto& camera = open_camera();
    // A reply must be exactly two bytes, low byte first: 0x34 0x01 is 0x0134, or 308. Reading
    // keeps all sixteen bits although the channel setters send nine, hence 0xFE00 in the last row.
    const struct { const char* name; kvsim::ControlFault f; int rc; unsigned short value; } cases[] = {
        {"one byte", fault(Kind::short_reply, 1), KQ_ERR_CONTROL_TRANSFER, 0},
        {"no byte", fault(Kind::empty), KQ_ERR_CONTROL_TRANSFER, 0},
        {"0x34 0x01", fault(Kind::replace, 0, {0x34, 0x01}), 0, 308},
        {"0xFF 0xFF", fault(Kind::replace, 0, {0xFF, 0xFF}), 0, 0xFFFF},
        {"0x00 0xFE", fault(Kind::replace, 0, {0x00, 0xFE}), 0, 0xFE00},
    };
    for (const auto& c : cases) {
        camera.set_control_fault(64, Direction::in, c.f);
        // The failing cases expect 0, so this fill proves that the getter clears the output on an
        // error.
        unsigned short value = 0x5555;
        EXPECT_EQ(ls_getadcpga2(&value, kTimeout), c.rc) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        // Removes the fault so that the next case starts from a camera that answers normally.
        camera.clear_control_faults();
    }
}

// libusb reports a stalled control request as LIBUSB_ERROR_PIPE. That code must reach the caller
// unchanged, unlike a short reply, which becomes KQ_ERR_CONTROL_TRANSFER.
TEST_F(Adc, StalledRegisterReadGivesLibusbCodeAndZero)
{
    auto& camera = open_camera();
    camera.set_control_fault(64, Direction::in, fault(Kind::stall));
    unsigned short value = 0x5555;
    EXPECT_EQ(ls_getadcconfig(&value, kTimeout), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(value, 0);
}

// ---- configuration and multiplexer, masked for the sensor ----------------------------------

const uint16_t catalogued[] = {0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006,
                               0x1007, 0x1008, 0x1009, 0x100A, 0x100B, 0x1012};

struct masked_case {
    const char* name;
    int (*set)(unsigned short, unsigned int);
    unsigned short value;
    // request 64 value expected for the ILX family (0x1000 to 0x1002) and for the others
    uint16_t ilx, other;
};

// In the configuration word only bit 7 follows the caller; the other bits are fixed at 0x58 for
// the ILX family and 0x48 for the others. So 0xFFFF gives 0x58 | 0x80 = 0xD8, while 0x017F, with
// bit 7 clear, gives 0x58. The multiplexer word ignores the caller's value: it is the address
// 0x1000 with 0xC0.
const masked_case masked[] = {
    {"config 0xFFFF", ls_setadcconfig, 0xFFFF, 0x00D8, 0x00C8},
    {"config 0", ls_setadcconfig, 0x0000, 0x0058, 0x0048},
    {"config 0x0080", ls_setadcconfig, 0x0080, 0x00D8, 0x00C8},
    {"config 0x017F", ls_setadcconfig, 0x017F, 0x0058, 0x0048},
    {"mux 0xFFFF", ls_setadcmux, 0xFFFF, 0x10C0, 0x10C0},
    {"mux 0", ls_setadcmux, 0x0000, 0x10C0, 0x10C0},
    {"mux 0x1234", ls_setadcmux, 0x1234, 0x10C0, 0x10C0},
};

TEST_F(Adc, MaskedWritesForEveryCataloguedSensor)
{
    for (uint16_t type : catalogued) {
        kvsim::CameraConfig cfg;
        cfg.sensor_type = type;
        auto& camera = open_camera(cfg);
        for (const masked_case& c : masked) {
            camera.clear_trace();
            ASSERT_EQ(c.set(c.value, kTimeout), 0) << c.name << " type " << type;
            const auto s = sent(camera);
            // The sensor record is read first, because the mask depends on the type found in it;
            // the register write follows.
            ASSERT_EQ(s.size(), 2u) << c.name << " type " << type;
            EXPECT_EQ(s[0].bmRequestType, 0xC0);
            EXPECT_EQ(s[0].bRequest, 68);
            EXPECT_EQ(s[1].bmRequestType, 0x40);
            EXPECT_EQ(s[1].bRequest, 64);
            EXPECT_EQ(s[1].wValue, type <= 0x1002 ? c.ilx : c.other) << c.name << " type " << type;
        }
        ASSERT_EQ(ls_closedevice(), 0);
        // Takes this type's camera off the bus before the next round opens one with another type.
        bus().remove_all();
    }
}

// Guards against a remembered sensor type, which would drop the second request 68 and send 0x00D8
// again. The replaced record has status 8, marker 0xA5A5 and the type bytes 03 10, which make
// 0x1003, just outside the ILX family.
TEST_F(Adc, SensorTypeIsAskedOnEveryCall)
{
    kvsim::CameraConfig cfg;
    cfg.sensor_type = 0x1000;
    auto& camera = open_camera(cfg);
    ASSERT_EQ(ls_setadcconfig(0xFFFF, kTimeout), 0);
    // The head now reports another family: the next write follows it.
    camera.set_control_fault(68, Direction::in, fault(Kind::replace, 0, {8, 0xA5, 0xA5, 0x03, 0x10, 0, 0}));
    ASSERT_EQ(ls_setadcconfig(0xFFFF, kTimeout), 0);
    const auto s = sent(camera);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].bRequest, 68);
    EXPECT_EQ(s[1].wValue, 0x00D8);
    EXPECT_EQ(s[2].bRequest, 68);
    EXPECT_EQ(s[3].wValue, 0x00C8);
}

struct refused_case {
    const char* name;
    // Status, marker and type are what the virtual sensor head puts in its record; rc is the
    // refusal expected for them.
    uint8_t status;
    uint16_t marker;
    uint16_t type;
    int rc;
};

// The rows follow the order of the checks: status, then marker, then type. Types 0x100C and 0x1011
// lie between listed ones, so comparing with the lowest and highest type alone would wrongly
// accept them.
const refused_case refused[] = {
    {"no sensor head (status 0)", 0, 0xA5A5, 0x1000, KQ_ERROR_SENSOR_NOT_CONNECTED},
    {"no sensor head (status 7)", 7, 0xA5A5, 0x1000, KQ_ERROR_SENSOR_NOT_CONNECTED},
    {"bad marker", 8, 0xFFFF, 0x1000, KQ_ERROR_SENSOR_EEP_INVALID},
    {"unlisted type 0x100C", 8, 0xA5A5, 0x100C, KQ_ERROR_SENSOR_TYPE},
    {"unlisted type 0x1011", 8, 0xA5A5, 0x1011, KQ_ERROR_SENSOR_TYPE},
    {"type below the range", 8, 0xA5A5, 0x0FFF, KQ_ERROR_SENSOR_TYPE},
    {"type above the range", 8, 0xA5A5, 0x1013, KQ_ERROR_SENSOR_TYPE},
};

TEST_F(Adc, MaskedWriteRefusedAfterOneSensorRequest)
{
    for (const refused_case& c : refused) {
        kvsim::CameraConfig cfg;
        cfg.sensor_status = c.status;
        cfg.sensor_marker = c.marker;
        cfg.sensor_type = c.type;
        auto& camera = open_camera(cfg);
        for (auto set : {ls_setadcconfig, ls_setadcmux}) {
            camera.clear_trace();
            EXPECT_EQ(set(0xFFFF, kTimeout), c.rc) << c.name;
            const auto s = sent(camera);
            // A single request means that the refusal came before any register write.
            ASSERT_EQ(s.size(), 1u) << c.name;
            EXPECT_EQ(s[0].bRequest, 68) << c.name;
        }
        // Reads the register back as a second proof: it must still hold the factory value although
        // 0xFFFF was offered.
        unsigned short config = 0;
        ASSERT_EQ(ls_getadcconfig(&config, kTimeout), 0);
        EXPECT_EQ(config, cfg.adc_factory[0]) << c.name;
        ASSERT_EQ(ls_closedevice(), 0);
        bus().remove_all();
    }
}

// ---- three channels at once ---------------------------------------------------------------

struct three_case {
    const char* name;
    std::function<int()> call;
    uint8_t request;
    // The six bytes expected in the data stage: one 16-bit value per channel, low byte first.
    std::vector<uint8_t> data;
};

TEST_F(Adc, ThreeChannelWritesSendSixBytes)
{
    auto& camera = open_camera();
    // The two 3x functions repeat one value for all channels, so 0x0102 becomes 02 01 three times.
    // The full 16-bit rows show that these requests carry the values uncut, unlike the
    // single-register setters.
    const three_case cases[] = {
        {"setadcpga 1 2 3", [] { return ls_setadcpga(1, 2, 3, kTimeout); }, 69, {1, 0, 2, 0, 3, 0}},
        {"setadcoffset 1 2 3", [] { return ls_setadcoffset(1, 2, 3, kTimeout); }, 70, {1, 0, 2, 0, 3, 0}},
        {"setadc3xoffset 0x1FF", [] { return ls_setadc3xoffset(0x1FF, kTimeout); }, 70,
         {0xFF, 0x01, 0xFF, 0x01, 0xFF, 0x01}},
        {"setadc3xpga 0x0102", [] { return ls_setadc3xpga(0x0102, kTimeout); }, 69,
         {0x02, 0x01, 0x02, 0x01, 0x02, 0x01}},
        {"setadcpga full 16 bits", [] { return ls_setadcpga(0x1234, 0xABCD, 0xFFFF, kTimeout); }, 69,
         {0x34, 0x12, 0xCD, 0xAB, 0xFF, 0xFF}},
        {"setadcoffset full 16 bits", [] { return ls_setadcoffset(0xFE00, 0x0200, 0x8001, kTimeout); }, 70,
         {0x00, 0xFE, 0x00, 0x02, 0x01, 0x80}},
    };
    for (const three_case& c : cases) {
        camera.clear_trace();
        ASSERT_EQ(c.call(), 0) << c.name;
        const auto s = sent(camera);
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0].bmRequestType, 0x40) << c.name;
        EXPECT_EQ(s[0].bRequest, c.request) << c.name;
        EXPECT_EQ(s[0].wValue, 0) << c.name;
        EXPECT_EQ(s[0].wIndex, 0) << c.name;
        EXPECT_EQ(s[0].wLength, 6) << c.name;
        EXPECT_EQ(s[0].data, c.data) << c.name;
    }
}

// The values are written three at a time and read one register at a time, which also shows that
// each lands in its own channel. 0xABCD would come back as 0x01CD if nine bits were kept.
TEST_F(Adc, ThreeChannelValuesReadBackWithAllSixteenBits)
{
    open_camera();
    ASSERT_EQ(ls_setadcpga(0x1234, 0xABCD, 0x0007, kTimeout), 0);
    ASSERT_EQ(ls_setadc3xoffset(0xFE01, kTimeout), 0);
    const struct { int (*get)(unsigned short*, unsigned int); unsigned short value; } expect[] = {
        {ls_getadcpga1, 0x1234}, {ls_getadcpga2, 0xABCD}, {ls_getadcpga3, 0x0007},
        {ls_getadcoffset1, 0xFE01}, {ls_getadcoffset2, 0xFE01}, {ls_getadcoffset3, 0xFE01},
    };
    for (const auto& e : expect) {
        unsigned short value = 0;
        ASSERT_EQ(e.get(&value, kTimeout), 0);
        EXPECT_EQ(value, e.value);
    }
}

TEST_F(Adc, ThreeChannelWriteMovingFewerBytesFails)
{
    auto& camera = open_camera();
    // Both requests carry six bytes. A transfer that stops at five is no error to libusb, so the
    // failure is found only by comparing the count.
    for (uint8_t request : {69, 70}) {
        camera.set_control_fault(request, Direction::out, fault(Kind::short_reply, 5));
    }
    EXPECT_EQ(ls_setadcpga(1, 2, 3, kTimeout), KQ_ERR_CONTROL_TRANSFER);
    EXPECT_EQ(ls_setadc3xoffset(1, kTimeout), KQ_ERR_CONTROL_TRANSFER);
    // Takes the place of the short transfer set for request 69 above, so the libusb code is now
    // expected.
    camera.set_control_fault(69, Direction::out, fault(Kind::stall));
    EXPECT_EQ(ls_setadc3xpga(1, kTimeout), LIBUSB_ERROR_PIPE);
}

// ---- stored settings ------------------------------------------------------------------------

TEST_F(Adc, SaveAndResetSendTheirRequests)
{
    auto& camera = open_camera();
    ASSERT_EQ(ls_savesettings(kTimeout), 0);
    ASSERT_EQ(ls_resetsettings(kTimeout), 0);
    const auto s = sent(camera);
    ASSERT_EQ(s.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(s[i].bmRequestType, 0x40);
        // Saving is request 65 and resetting 66, in the order of the calls above.
        EXPECT_EQ(s[i].bRequest, 65 + i);
        EXPECT_EQ(s[i].wValue, 0);
        EXPECT_EQ(s[i].wLength, 0);
    }
}

TEST_F(Adc, ResetRestoresFactoryValuesUntilSavedThenTheSavedOnes)
{
    open_camera();
    unsigned short value = 0;
    // Written but not saved, so the reset below must discard it.
    ASSERT_EQ(ls_setadcpga1(0x40, kTimeout), 0);
    ASSERT_EQ(ls_resetsettings(kTimeout), 0);
    ASSERT_EQ(ls_getadcpga1(&value, kTimeout), 0);
    EXPECT_EQ(value, 0);   // factory

    ASSERT_EQ(ls_setadcpga1(0x40, kTimeout), 0);
    ASSERT_EQ(ls_savesettings(kTimeout), 0);
    // Differs from the saved 0x40, so the reads below can tell the working register from the
    // stored setting.
    ASSERT_EQ(ls_setadcpga1(0x99, kTimeout), 0);
    // Saved settings survive closing and reopening the camera.
    ASSERT_EQ(ls_closedevice(), 0);
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    ASSERT_EQ(ls_getadcpga1(&value, kTimeout), 0);
    // Reopening does not load the stored settings: the register still holds the unsaved 0x99, and
    // 0x40 returns only with the reset.
    EXPECT_EQ(value, 0x99);
    ASSERT_EQ(ls_resetsettings(kTimeout), 0);
    ASSERT_EQ(ls_getadcpga1(&value, kTimeout), 0);
    EXPECT_EQ(value, 0x40);
}

// ---- without a camera, and at the C boundary --------------------------------------------------

TEST_F(Adc, EveryOperationNeedsAnOpenCamera)
{
    for (const getter_case& g : getters) {
        unsigned short value = 0x5555;
        EXPECT_EQ(g.get(&value, kTimeout), KQ_ERR_USB_INVALID_HANDLE) << g.name;
        // Even without a camera the getter overwrites the output with 0.
        EXPECT_EQ(value, 0) << g.name;
    }
    for (const setter_case& c : channel_registers)
        EXPECT_EQ(c.set(1, kTimeout), KQ_ERR_USB_INVALID_HANDLE) << c.name;
    EXPECT_EQ(ls_setadcconfig(1, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_setadcmux(1, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_setadcpga(1, 2, 3, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_setadcoffset(1, 2, 3, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_setadc3xpga(1, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_setadc3xoffset(1, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_savesettings(kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_resetsettings(kTimeout), KQ_ERR_USB_INVALID_HANDLE);
}

// EINVAL is a positive errno value, unlike the library's own negative codes. The empty trace shows
// that the pointer is checked before any transfer.
TEST_F(Adc, NullOutPointerIsEinvalAndSendsNothing)
{
    auto& camera = open_camera();
    for (const getter_case& g : getters) EXPECT_EQ(g.get(nullptr, kTimeout), EINVAL) << g.name;
    EXPECT_TRUE(sent(camera).empty());
}

} // namespace

namespace {

// ---- the line data that a user reads ----------------------------------------------------------

class AdcLineData : public OpenCameraTest {
protected:
    static constexpr uint32_t kPixels = 256;
    // Ring buffer size in bytes. The test must read past this much old data after each change of a
    // setting.
    static constexpr int kRing = 1048576;

    void TearDown() override
    {
        // The sizes given to ls_initialize outlast the camera, so the defaults are put back for
        // the tests that follow.
        ls_initialize(KELVANE_DEFAULT_FIFO_SIZE, KELVANE_DEFAULT_PACKET_LENGTH);
        OpenCameraTest::TearDown();
    }
    // Reads n bytes of the stream (from its start at the open on, nothing is lost).
    std::vector<unsigned char> take(size_t n)
    {
        std::vector<unsigned char> out(n);
        size_t got = 0;
        // One read may return fewer bytes than asked, or none after a timeout, so reading goes on
        // until n have arrived. The condition also keeps the requested length above zero; getpipe
        // answers a length of zero with the fill count instead of data.
        while (got < n) {
            ls_waitforpipe(1000);
            got += size_t(ls_getpipe(out.data() + got, int(n - got)));
        }
        // Bytes that are read only to be dropped count too; otherwise the line and pixel worked
        // out from the position would be wrong.
        position_ += n;
        return out;
    }
    // Checks bytes read from stream position `at` against the spectrum of this gain and offset.
    static void expect_levels(const std::vector<unsigned char>& bytes, uint64_t at, double gain,
                              int32_t offset, const char* what)
    {
        kvsim::LineFormat format(kPixels);
        format.set_gain(gain);
        format.set_offset(offset);
        // Samples are two bytes long, so an odd start would pair the halves of two neighbouring
        // samples.
        ASSERT_EQ(at % 2, 0u);
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const uint64_t pos = at + i;
            const uint16_t sample = uint16_t(bytes[i] | (bytes[i + 1] << 8));
            ASSERT_EQ(sample, format.sample(pos / format.line_bytes(), uint32_t((pos % format.line_bytes()) / 2)))
                << what << " at stream byte " << pos;
        }
    }
    // Stream position of the next byte that take will return, counted from the opening of the
    // camera.
    uint64_t position_ = 0;
};

TEST_F(AdcLineData, GainAndOffsetShowInTheSpectrum)
{
    kvsim::CameraConfig cfg;
    cfg.stream.pattern = kvsim::LinePattern::spectrum;
    cfg.stream.pixels = kPixels;
    // Must come before the camera is opened, since the ring buffer is created at opening with the
    // size stored by then.
    ls_initialize(kRing, 4096);
    open_camera(cfg);
    const size_t look = 16384;
    expect_levels(take(look), 0, cfg.stream.gain, cfg.stream.offset, "factory settings");

    // The steps build on each other: gain 2.0 stays through both offset steps until the reset. An
    // offset step is worth 4 counts, so +25 gives 256 + 100 = 356. In 0x119 bit 8 is the sign and
    // the rest is 25, which gives 256 - 100 = 156.
    const struct { const char* name; std::function<int()> call; double gain; int32_t offset; } steps[] = {
        {"gain code 64 on all channels", [] { return ls_setadc3xpga(64, kTimeout); }, 2.0, 256},
        {"offset +25 on all channels", [] { return ls_setadc3xoffset(25, kTimeout); }, 2.0, 356},
        {"offset -25 on all channels", [] { return ls_setadcoffset(0x119, 0x119, 0x119, kTimeout); }, 2.0, 156},
        {"reset to factory", [] { return ls_resetsettings(kTimeout); }, 1.0, 256},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(s.call(), 0) << s.name;
        // What the ring buffer and the transfer held back already hold was made before.
        take(size_t(kRing) + 4 * 4096);
        // Taken after the old data is dropped and before the next take moves position_. Passing
        // position_ directly in the call would leave open whether it is read before or after that
        // move.
        const uint64_t at = position_;
        expect_levels(take(look), at, s.gain, s.offset, s.name);
    }
}

} // namespace
