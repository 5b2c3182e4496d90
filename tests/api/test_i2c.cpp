// The I2C bridge on the wire and against the virtual camera's bus (EEPROM at 0x50 on
// request 16, flash at 0x50 on request 240).
#include "open_camera.h"

#include <libusb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the I2C functions against the virtual camera and checks both what the caller gets back
// and which control requests go out. A transfer is a data request, 16 for the plain form or 240
// for the flash form, followed by a one-byte status read on request 17, where 8 means success. The
// forms table lets one test body hold both forms to the same rules. Control faults replace replies
// of the camera and stay set until cleared or replaced, and clearing the trace limits a check to
// the requests made since. Memory tests first write a word address, then read from there.
constexpr unsigned int kTimeout = 1000;
constexpr unsigned char kEeprom = 0xA0;   // 0x50 in the write-address form
constexpr unsigned char kAbsent = 0x90;   // 0x48: nothing there
using Kind = kvsim::ControlFault::Kind;
using kvsim::Direction;
using kvtest::fault;

using readfn = int (*)(unsigned char, void*, unsigned short*, unsigned char*, unsigned int);
using writefn = int (*)(unsigned char, void*, unsigned short, unsigned char*, unsigned int);

// The plain and the flash forms, which differ only in the request code.
struct form {
    // Printed with a failed check, to tell which of the two forms failed.
    const char* name;
    readfn read;
    writefn write;
    // One code serves both directions; the request type tells a read from a write.
    uint8_t request;
    // With 1 byte the address ends at 0xFF; with 2 the high byte goes first.
    unsigned addressbytes;   // word-address bytes of the memory behind 0x50
};

// The order counts: tests take forms[0] for the EEPROM and forms[1] for the flash.
const form forms[] = {
    {"i2c", ls_readi2c, ls_writei2c, 16, 1},
    {"flash", ls_readi2cflash, ls_writei2cflash, 240, 2},
};

// Fixture whose helpers reach the memories through the library's own read and write functions. A
// failed ASSERT in point or store leaves only that helper, and the calling test runs on.
class I2c : public OpenCameraTest {
protected:
    // Sets the memory's pointer to word address `at` (a write of the address alone).
    void point(const form& f, unsigned at)
    {
        // For the flash, 0x1234 goes out as 0x12, 0x34; for the EEPROM only the low byte is sent.
        std::vector<unsigned char> a;
        if (f.addressbytes == 2) a.push_back(uint8_t(at >> 8));
        a.push_back(uint8_t(at));
        unsigned char status = 0;
        ASSERT_EQ(f.write(kEeprom, a.data(), uint16_t(a.size()), &status, kTimeout), 0) << f.name;
    }
    // Writes data at word address `at`.
    void store(const form& f, unsigned at, const std::vector<unsigned char>& data)
    {
        // Address and data travel in one write, so the address bytes count towards the limit of
        // 64: at most 63 data bytes fit for the EEPROM and 62 for the flash.
        std::vector<unsigned char> w;
        if (f.addressbytes == 2) w.push_back(uint8_t(at >> 8));
        w.push_back(uint8_t(at));
        w.insert(w.end(), data.begin(), data.end());
        unsigned char status = 0;
        ASSERT_EQ(f.write(kEeprom, w.data(), uint16_t(w.size()), &status, kTimeout), 0) << f.name;
        EXPECT_EQ(status, 8);
    }
    // Reads n bytes from word address at: a write of the address alone sets the memory's pointer,
    // and the read starts there. n has to be 1 to 64, as for any read.
    std::vector<unsigned char> load(const form& f, unsigned at, unsigned short n)
    {
        point(f, at);
        std::vector<unsigned char> out(n);
        // The length goes in as the bytes asked for and comes back as the bytes received, hence a
        // variable of its own.
        unsigned short length = n;
        unsigned char status = 0;
        EXPECT_EQ(f.read(kEeprom, out.data(), &length, &status, kTimeout), 0) << f.name;
        EXPECT_EQ(length, n);
        return out;
    }
};

// ---- lengths, addresses, request sequence ----------------------------------------------------

TEST_F(I2c, LengthOutsideOneToSixtyFourSendsNothing)
{
    auto& camera = open_camera();
    unsigned char buf[128] = {};
    for (const form& f : forms) {
        // 0 and 65 are the values right next to the allowed range on either side.
        for (unsigned short bad : {0, 65, 1000}) {
            unsigned short length = bad;
            // A marker value: finding 0x42 afterwards proves that the call did not write the
            // status. The length keeps its value too, unlike in a read that fails later, which
            // sets it to 0.
            unsigned char status = 0x42;
            EXPECT_EQ(f.read(kEeprom, buf, &length, &status, kTimeout), KQ_ERR_I2C_INVALID_SIZE) << f.name;
            EXPECT_EQ(length, bad) << f.name;
            EXPECT_EQ(status, 0x42) << f.name;
            EXPECT_EQ(f.write(kEeprom, buf, bad, &status, kTimeout), KQ_ERR_I2C_INVALID_SIZE) << f.name;
            EXPECT_EQ(status, 0x42) << f.name;
        }
    }
    EXPECT_TRUE(sent(camera).empty());
}

TEST_F(I2c, TransferThenStatusOnTheWire)
{
    auto& camera = open_camera();
    unsigned char buf[64], in[64];
    for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = uint8_t(i);
    for (const form& f : forms) {
        // 2 bytes: the smallest write that carries data to both memories (flash words
        // take two address bytes)
        for (unsigned short n : {2, 64}) {
            // Clearing in each round leaves exactly the four requests of one write and one read in
            // the trace.
            camera.clear_trace();
            unsigned short length = n;
            unsigned char status = 0;
            ASSERT_EQ(f.write(kEeprom, buf, n, &status, kTimeout), 0) << f.name << " " << n;
            ASSERT_EQ(f.read(kEeprom, in, &length, &status, kTimeout), 0) << f.name << " " << n;
            EXPECT_EQ(length, n);
            const auto s = sent(camera);
            ASSERT_EQ(s.size(), 4u) << f.name;
            // 0x40 marks a vendor request to the device, 0xC0 one from it. The rows are the write,
            // its status, the read and its status; the order is part of the check, because the
            // status belongs to the transfer just before it.
            const struct { uint8_t type, request; uint16_t value, length; } expect[] = {
                {0x40, f.request, 0x50, n}, {0xC0, 17, 0, 1}, {0xC0, f.request, 0x50, n}, {0xC0, 17, 0, 1}};
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(s[i].bmRequestType, expect[i].type) << f.name << " #" << i;
                EXPECT_EQ(s[i].bRequest, expect[i].request) << f.name << " #" << i;
                EXPECT_EQ(s[i].wValue, expect[i].value) << f.name << " #" << i;
                EXPECT_EQ(s[i].wIndex, 0) << f.name << " #" << i;
                EXPECT_EQ(s[i].wLength, expect[i].length) << f.name << " #" << i;
            }
            EXPECT_EQ(s[0].data, std::vector<uint8_t>(buf, buf + n)) << f.name;
        }
    }
}

TEST_F(I2c, AddressByteGoesOutShiftedRightByOne)
{
    auto& camera = open_camera();
    // The lowest bit is dropped, so 0xA0 and 0xA1 both give 0x50, and 0xFF gives 0x7F. The
    // direction comes from the request type and not from that bit.
    const struct { unsigned char address; uint16_t value; } cases[] = {
        {0xA0, 0x50}, {0xA1, 0x50}, {0x00, 0x00}, {0x01, 0x00}, {0xFE, 0x7F}, {0xFF, 0x7F}};
    unsigned char buf[4] = {0, 0, 0, 0};
    for (const form& f : forms) {
        for (const auto& c : cases) {
            camera.clear_trace();
            unsigned short length = 2;
            unsigned char status = 0;
            // Results are not checked, since only the address on the wire matters here. A transfer
            // that the bus refuses still asks for its status, so the count stays at four.
            f.read(c.address, buf, &length, &status, kTimeout);
            f.write(c.address, buf, 2, &status, kTimeout);
            const auto s = sent(camera);
            ASSERT_EQ(s.size(), 4u);
            // Entries 0 and 2 are the data requests; 1 and 3 are the status reads between them.
            EXPECT_EQ(s[0].wValue, c.value) << f.name << " read " << int(c.address);
            EXPECT_EQ(s[2].wValue, c.value) << f.name << " write " << int(c.address);
        }
    }
}

// ---- replies and bridge status ----------------------------------------------------------------

TEST_F(I2c, ShortAndEmptyReadsWithStatusOkSucceed)
{
    auto& camera = open_camera();
    for (const form& f : forms) {
        // A short reply is no error while the bridge reports 8: the returned length tells the
        // caller how much of the buffer is filled, such as 3 when 8 were asked for.
        const struct { const char* name; kvsim::ControlFault fault; unsigned short asked, got; } cases[] = {
            {"3 of 8", fault(Kind::short_reply, 3), 8, 3},
            {"none of 8", fault(Kind::empty), 8, 0},
            {"63 of 64", fault(Kind::short_reply, 63), 64, 63},
        };
        for (const auto& c : cases) {
            // Only the data request is changed; the status read on 17 is answered as usual.
            camera.set_control_fault(f.request, Direction::in, c.fault);
            unsigned char buf[64];
            unsigned short length = c.asked;
            unsigned char status = 0;
            EXPECT_EQ(f.read(kEeprom, buf, &length, &status, kTimeout), 0) << f.name << " " << c.name;
            EXPECT_EQ(length, c.got) << f.name << " " << c.name;
            EXPECT_EQ(status, 8) << f.name << " " << c.name;
            camera.clear_control_faults();
        }
    }
}

TEST_F(I2c, NullDataBufferReadsNothing)
{
    auto& camera = open_camera();
    unsigned short length = 8;
    unsigned char status = 0;
    // Without a buffer the 8 bytes asked for become a request for none. The status read still
    // follows, which makes two requests in all.
    EXPECT_EQ(ls_readi2c(kEeprom, nullptr, &length, &status, kTimeout), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(status, 8);
    const auto s = sent(camera);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].wLength, 0);
}

TEST_F(I2c, AbsentDeviceNacks)
{
    open_camera();
    for (const form& f : forms) {
        unsigned char buf[4] = {1, 2, 3, 4};
        unsigned char status = 0;
        EXPECT_EQ(f.write(kAbsent, buf, 4, &status, kTimeout), KQ_ERR_I2C_TRANSFER) << f.name;
        EXPECT_EQ(status, 7) << f.name;
        EXPECT_STREQ(ls_geti2cstring(status), "I2C_NACK");
        unsigned short length = 4;
        // Reset so that the 7 checked below must come from the read and not from the write before
        // it.
        status = 0;
        EXPECT_EQ(f.read(kAbsent, buf, &length, &status, kTimeout), KQ_ERR_I2C_TRANSFER) << f.name;
        EXPECT_EQ(status, 7) << f.name;
        // After a NACK no byte counts as received, whatever was asked for.
        EXPECT_EQ(length, 0) << f.name;
    }
}

TEST_F(I2c, OtherBridgeStatusFailsTheTransfer)
{
    auto& camera = open_camera();
    // Only 8 is success: even 0, the idle state, fails the transfer, and so does 200, which has no
    // name of its own. The value 7 has its own test above.
    const uint8_t statuses[] = {0, 1, 6, 9, 200};
    for (const form& f : forms) {
        for (uint8_t st : statuses) {
            // The data request runs normally and only the status byte is replaced. The fault
            // serves both the read and the write below, and the next round puts its own value in
            // its place.
            camera.set_control_fault(17, Direction::in, fault(Kind::replace, 0, {st}));
            unsigned char buf[4] = {0, 1, 2, 3};
            unsigned short length = 4;
            unsigned char status = 0;
            EXPECT_EQ(f.read(kEeprom, buf, &length, &status, kTimeout), KQ_ERR_I2C_TRANSFER) << f.name;
            EXPECT_EQ(status, st);
            // With a bad status the data is not to be used, so the length is 0 although the data
            // request itself went through.
            EXPECT_EQ(length, 0);
            status = 0;
            EXPECT_EQ(f.write(kEeprom, buf, 4, &status, kTimeout), KQ_ERR_I2C_TRANSFER) << f.name;
            EXPECT_EQ(status, st);
        }
        camera.clear_control_faults();
    }
}

TEST_F(I2c, FailingStatusReadGives255)
{
    auto& camera = open_camera();
    // The two ways to get no status: a failed request passes libusb's code on, while an empty
    // reply, which libusb counts as success, gets the library's own code.
    const struct { const char* name; kvsim::ControlFault fault; int rc; } cases[] = {
        {"stall", fault(Kind::stall), LIBUSB_ERROR_PIPE},
        {"no byte", fault(Kind::empty), KQ_ERR_CONTROL_TRANSFER},
    };
    for (const form& f : forms) {
        for (const auto& c : cases) {
            camera.set_control_fault(17, Direction::in, c.fault);
            unsigned char buf[8];
            unsigned short length = 8;
            unsigned char status = 0;
            EXPECT_EQ(f.read(kEeprom, buf, &length, &status, kTimeout), c.rc) << f.name << " " << c.name;
            // 255 stands for a status that could not be read. It replaces the 0 set before the
            // call, which would read as idle.
            EXPECT_EQ(status, 255) << f.name << " " << c.name;
            EXPECT_EQ(length, 8) << f.name << " " << c.name;   // the bytes received
            status = 0;
            EXPECT_EQ(f.write(kEeprom, buf, 2, &status, kTimeout), c.rc) << f.name << " " << c.name;
            EXPECT_EQ(status, 255) << f.name << " " << c.name;
            // The separate status call uses the same request 17, so it fails in the same way.
            status = 0;
            EXPECT_EQ(ls_geti2cstat(&status, kTimeout), c.rc) << c.name;
            EXPECT_EQ(status, 255) << c.name;
            camera.clear_control_faults();
        }
    }
    EXPECT_STREQ(ls_geti2cstring(255), "I2C_UNKNOWN");
}

TEST_F(I2c, FailingDataRequestKeepsStatusAndAsksNoStatus)
{
    auto& camera = open_camera();
    for (const form& f : forms) {
        // Read and write share the request code but not the direction, so each needs its own
        // fault.
        camera.set_control_fault(f.request, Direction::in, fault(Kind::stall));
        camera.set_control_fault(f.request, Direction::out, fault(Kind::stall));
        camera.clear_trace();
        unsigned char buf[4] = {};
        unsigned short length = 4;
        // The marker has to survive: when the data request fails, there is no transfer to ask
        // about, request 17 is not sent and the status stays as the caller set it. The length of
        // the read does become 0.
        unsigned char status = 0x42;
        EXPECT_EQ(f.read(kEeprom, buf, &length, &status, kTimeout), LIBUSB_ERROR_PIPE) << f.name;
        EXPECT_EQ(length, 0);
        EXPECT_EQ(status, 0x42);
        EXPECT_EQ(f.write(kEeprom, buf, 4, &status, kTimeout), LIBUSB_ERROR_PIPE) << f.name;
        EXPECT_EQ(status, 0x42);
        for (const auto& r : sent(camera)) EXPECT_NE(r.bRequest, 17) << f.name;
        camera.clear_control_faults();
    }
}

TEST_F(I2c, StatusFollowsEachTransfer)
{
    open_camera();
    // Starts at a value other than 0, so that the idle status below must have been written by the
    // call.
    unsigned char status = 0xEE;
    ASSERT_EQ(ls_geti2cstat(&status, kTimeout), 0);
    EXPECT_EQ(status, 0);   // I2C_IDLE before any transfer
    unsigned char buf[2] = {0, 0};
    // This write is meant to fail, so its result is ignored; what counts is that the separate
    // status call reports the NACK afterwards, and 8 after the good write that follows.
    ls_writei2c(kAbsent, buf, 2, &status, kTimeout);
    ASSERT_EQ(ls_geti2cstat(&status, kTimeout), 0);
    EXPECT_EQ(status, 7);
    ASSERT_EQ(ls_writei2c(kEeprom, buf, 2, &status, kTimeout), 0);
    ASSERT_EQ(ls_geti2cstat(&status, kTimeout), 0);
    EXPECT_EQ(status, 8);
}

// Looking up a name needs neither bus nor camera, so this test does without the fixture.
TEST(I2cNames, EveryStatusHasItsName)
{
    // Status 4 has the same name as everything from 10 up, so the name alone does not tell them
    // apart.
    const char* const names[] = {"I2C_IDLE", "I2C_SENDING", "I2C_RECEIVING", "I2C_PRIME", "I2C_UNKNOWN",
                                 "I2C_STOP", "I2C_BERROR", "I2C_NACK", "I2C_OK", "I2C_WAITSTOP"};
    // The counter is wider than a byte: a uint8_t would go from 255 back to 0 and the loop would
    // not end.
    for (unsigned s = 0; s < 256; ++s) {
        const char* name = ls_geti2cstring(uint8_t(s));
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, s < 10 ? names[s] : "I2C_UNKNOWN") << s;
    }
}

// ---- frequency setting ----------------------------------------------------------------------

TEST_F(I2c, FrequencySettingKeepsBitZero)
{
    auto& camera = open_camera();
    // Only the lowest bit counts: 2 and 0xFE become 0, 3 and 0xFF become 1.
    const struct { unsigned char setting; uint16_t value; } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {0xFF, 1}, {0xFE, 0}};
    for (const auto& c : cases) {
        camera.clear_trace();
        ASSERT_EQ(ls_seti2cfreq(c.setting, kTimeout), 0);
        unsigned char got = 0xEE;
        ASSERT_EQ(ls_geti2cfreq(&got, kTimeout), 0);
        EXPECT_EQ(got, c.value) << int(c.setting);
        const auto s = sent(camera);
        ASSERT_EQ(s.size(), 2u);
        // Request 18 carries the setting in wValue and has no data, hence the length 0; request 19
        // fetches it back as one byte.
        EXPECT_EQ(s[0].bmRequestType, 0x40);
        EXPECT_EQ(s[0].bRequest, 18);
        EXPECT_EQ(s[0].wValue, c.value) << int(c.setting);
        EXPECT_EQ(s[0].wLength, 0);
        EXPECT_EQ(s[1].bmRequestType, 0xC0);
        EXPECT_EQ(s[1].bRequest, 19);
        EXPECT_EQ(s[1].wLength, 1);
    }
}

TEST_F(I2c, FrequencyReplyIsCutToBitZero)
{
    auto& camera = open_camera();
    // The reply is cut as well, so 0xFF reads as 1 and 0xFE as 0. On failure the setting becomes
    // 0, which is also a valid setting, so a caller has to look at the return code.
    const struct { const char* name; kvsim::ControlFault fault; int rc; unsigned char setting; } cases[] = {
        {"0xFF", fault(Kind::replace, 0, {0xFF}), 0, 1},
        {"0xFE", fault(Kind::replace, 0, {0xFE}), 0, 0},
        {"no byte", fault(Kind::empty), KQ_ERR_CONTROL_TRANSFER, 0},
        {"stall", fault(Kind::stall), LIBUSB_ERROR_PIPE, 0},
    };
    for (const auto& c : cases) {
        camera.set_control_fault(19, Direction::in, c.fault);
        unsigned char setting = 0xEE;
        EXPECT_EQ(ls_geti2cfreq(&setting, kTimeout), c.rc) << c.name;
        EXPECT_EQ(setting, c.setting) << c.name;
    }
}

// ---- the memories behind the bridge --------------------------------------------------------

TEST_F(I2c, WrittenBytesReadBack)
{
    open_camera();
    for (const form& f : forms) {
        const std::vector<unsigned char> data = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33};
        // The eight bytes fill 0x20 to 0x27, inside one page of either memory, so nothing rolls
        // over. 0x28 is the first address after them.
        store(f, 0x20, data);
        EXPECT_EQ(load(f, 0x20, uint16_t(data.size())), data) << f.name;
        // Untouched bytes are erased.
        EXPECT_EQ(load(f, 0x28, 2), (std::vector<unsigned char>{0xFF, 0xFF})) << f.name;
    }
}

TEST_F(I2c, WriteRollsOverInsideItsPage)
{
    open_camera();
    // EEPROM pages are 16 bytes, flash pages 64: a write at 4 bytes before a page end
    // puts its last 4 bytes at the start of the same page.
    const struct { const form& f; unsigned page; } cases[] = {{forms[0], 16}, {forms[1], 64}};
    for (const auto& c : cases) {
        // For 16-byte pages this is 28: 1 to 4 land at 28 to 31, and 5 to 8 at 16 to 19. For
        // 64-byte pages it is 124: 1 to 4 land at 124 to 127, and 5 to 8 at 64 to 67.
        const unsigned at = 2 * c.page - 4;
        store(c.f, at, {1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_EQ(load(c.f, at, 4), (std::vector<unsigned char>{1, 2, 3, 4})) << c.f.name;
        EXPECT_EQ(load(c.f, c.page, 4), (std::vector<unsigned char>{5, 6, 7, 8})) << c.f.name;
        // The next page, at 32 or 128, is still erased; a write that ran on would have put the 5
        // here.
        EXPECT_EQ(load(c.f, 2 * c.page, 1), (std::vector<unsigned char>{0xFF})) << c.f.name;
    }
}

TEST_F(I2c, SequentialReadContinuesWhereTheLastEnded)
{
    open_camera();
    const form& f = forms[0];
    store(f, 0x40, {10, 11, 12, 13});
    // The pointer is set just once. Each one-byte read moves it on by one, so the four reads see
    // 0x40 to 0x43.
    point(f, 0x40);
    for (unsigned char want : {10, 11, 12, 13}) {
        unsigned char b = 0;
        unsigned short length = 1;
        unsigned char status = 0;
        ASSERT_EQ(ls_readi2c(kEeprom, &b, &length, &status, kTimeout), 0);
        EXPECT_EQ(b, want);
    }
}

TEST_F(I2c, FlashKeepsItsContentsAcrossCloseAndOpen)
{
    open_camera();
    const form& flash = forms[1];
    const std::vector<unsigned char> data = {'k', 'e', 'l', 'v', 'a', 'n', 'e'};
    // An address that needs both of its bytes. The EEPROM is read at 0x34, the low byte, at the
    // end and must still be erased there.
    store(flash, 0x1234, data);
    ASSERT_EQ(ls_closedevice(), 0);
    // The list outlives the close, so index 0 opens the same camera without another enumeration.
    ASSERT_EQ(ls_opendevicebyindex(0), 0);
    EXPECT_EQ(load(flash, 0x1234, uint16_t(data.size())), data);
    // The EEPROM on request 16 is another memory.
    EXPECT_EQ(load(forms[0], 0x34, 1), (std::vector<unsigned char>{0xFF}));
}

// ---- without a camera, and at the C boundary ---------------------------------------------------

TEST_F(I2c, EveryOperationNeedsAnOpenCamera)
{
    unsigned char buf[4] = {};
    // No camera is opened in this test. The read reports 0 bytes, and the status keeps its marker
    // because no status was asked for.
    for (const form& f : forms) {
        unsigned short length = 4;
        unsigned char status = 0x42;
        EXPECT_EQ(f.read(kEeprom, buf, &length, &status, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(status, 0x42);
        EXPECT_EQ(f.write(kEeprom, buf, 4, &status, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
        EXPECT_EQ(status, 0x42);
    }
    // The calls that only fetch a value do overwrite it on failure: 255 for the status, 0 for the
    // frequency setting.
    unsigned char status = 0;
    EXPECT_EQ(ls_geti2cstat(&status, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(status, 255);
    unsigned char setting = 0xEE;
    EXPECT_EQ(ls_geti2cfreq(&setting, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(setting, 0);
    EXPECT_EQ(ls_seti2cfreq(1, kTimeout), KQ_ERR_USB_INVALID_HANDLE);
}

TEST_F(I2c, NullOutPointerIsEinvalAndSendsNothing)
{
    auto& camera = open_camera();
    unsigned char buf[4] = {};
    unsigned short length = 4;
    unsigned char status = 0;
    for (const form& f : forms) {
        // A read may go without a data buffer, but the pointers for length and status are
        // required. They are checked before anything is sent, so the trace stays empty.
        EXPECT_EQ(f.read(kEeprom, buf, nullptr, &status, kTimeout), EINVAL);
        EXPECT_EQ(f.read(kEeprom, buf, &length, nullptr, kTimeout), EINVAL);
        EXPECT_EQ(f.write(kEeprom, buf, 4, nullptr, kTimeout), EINVAL);
    }
    EXPECT_EQ(ls_geti2cstat(nullptr, kTimeout), EINVAL);
    EXPECT_EQ(ls_geti2cfreq(nullptr, kTimeout), EINVAL);
    EXPECT_TRUE(sent(camera).empty());
}

} // namespace
