// CPU2's firmware update commands (request 241) through the exported functions, the real
// libusb and the virtual CPU2.
#include <libusb.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "Cpu2.h"
#include "open_camera.h"

namespace {

using kvsim::Direction;
using Kind = kvsim::ControlFault::Kind;

// Exercises the firmware update, in which F0 starts, F1 announces the size, data requests carry
// the image, F2 reports progress and a last-byte form of F2 completes it. The steps are inbound
// requests 241 that fetch a reply text, while image data goes out under the same request number.
// The tests check the wire form, planted replies and then whole or misordered updates against the
// virtual CPU2. Unlike the register reads, a failed step leaves the caller's value untouched.
class Cpu2Flash : public OpenedCameraTest {};

TEST_F(Cpu2Flash, CommandWireForms) {
    unsigned short value = 0;
    struct Case { std::function<int()> call; uint16_t wValue, wIndex; };
    // The low byte of wValue selects the step, and F1 carries the size in wIndex. The last image
    // byte travels in the high byte, so 0x5A with selector 0xAA gives 0x5AAA and needs no data
    // stage.
    const Case cases[] = {
        {[] { return ls_cpu2flash_f0(1000); }, 0x0000, 0},
        {[] { return ls_cpu2flash_f1(512, 1000); }, 0x0001, 512},
        {[&] { return ls_cpu2flash_f2(&value, 1000); }, 0x0002, 0},
        {[&] { return ls_cpu2flash_f2_lastbyte(0x5A, &value, 1000); }, 0x5AAA, 0},
    };
    for (const Case& c : cases) {
        cam->clear_trace();
        // The return code is ignored because only the form of the request matters here, whatever
        // the virtual CPU2 thinks of the order.
        c.call();
        const auto sent = requests(241);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bmRequestType, 0xC0);
        EXPECT_EQ(sent[0].wValue, c.wValue);
        EXPECT_EQ(sent[0].wIndex, c.wIndex);
        EXPECT_EQ(sent[0].wLength, 64);
    }
}

// Reply texts and what each step makes of them; 777 stands for "left as it was".
TEST_F(Cpu2Flash, ReplyTable) {
    enum Step { f0, f1, f2, last };
    struct Case { Step step; std::string reply; int rc; unsigned short value; };
    // F0 ignores what follows its name. F1 must get its size back, compared in 16 bits: 66048 is
    // 65536 + 512 and passes for 512, while 513 does not. The reply f3 means the image is
    // complete, which the last-byte step reports as 65535 but a plain F2 treats as a wrong
    // register.
    const Case cases[] = {
        {f0, "f0:;", 0, 777}, {f0, "f0:123;", 0, 777}, {f0, "f0", 0, 777},
        {f0, "f1:0;", KQ_ERR_CPU2_REGISTER, 777}, {f0, "?:7;", KQ_ERR_CPU2_FLASH_F0_CMD, 777},
        {f0, "x0:;", KQ_ERR_GET_INVALID_FORMAT, 777}, {f0, "", KQ_ERR_GET_INVALID_FORMAT, 777},
        {f1, "f1:512;", 0, 777}, {f1, "f1:513;", KQ_ERR_GET_INVALID_FORMAT, 777},
        {f1, "f1:abc;", KQ_ERR_GET_INVALID_FORMAT, 777}, {f1, "f1:66048;", 0, 777},
        {f1, "f2:512;", KQ_ERR_CPU2_REGISTER, 777}, {f1, "?:9;", KQ_ERR_CPU2_FLASH_F1_PARAM, 777},
        {f2, "f2:4660;", 0, 4660}, {f2, "f2:;", KQ_ERR_GET_INVALID_FORMAT, 777},
        {f2, "f3", KQ_ERR_CPU2_REGISTER, 777}, {f2, "?:11;", KQ_ERR_CPU2_FLASH_F2_CMD, 777},
        {last, "f2:17;", 0, 17}, {last, "f3", 0, 65535}, {last, "f4:1;", KQ_ERR_CPU2_REGISTER, 777},
        {last, "?:12;", KQ_ERR_CPU2_FLASH_WRITE, 777}, {last, "?:10;", KQ_ERR_CPU2_FLASH_SIZE, 777},
        {last, "?:8;", KQ_ERR_CPU2_FLASH_F1_CMD, 777}, {last, "?:x;", KQ_ERR_GET_INVALID_FORMAT, 777},
    };
    for (const Case& c : cases) {
        next_reply(c.reply);
        unsigned short value = 777;
        int rc = 0;
        switch (c.step) {
        case f0: rc = ls_cpu2flash_f0(1000); break;
        case f1: rc = ls_cpu2flash_f1(512, 1000); break;
        case f2: rc = ls_cpu2flash_f2(&value, 1000); break;
        case last: rc = ls_cpu2flash_f2_lastbyte(0x5A, &value, 1000); break;
        }
        EXPECT_EQ(rc, c.rc) << c.reply;
        EXPECT_EQ(value, c.value) << c.reply;
    }
}

TEST_F(Cpu2Flash, FailedRequestLeavesValue) {
    set_fault(241, Direction::in, Kind::stall);
    unsigned short value = 777;
    EXPECT_EQ(ls_cpu2flash_f2(&value, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(value, 777);
    set_fault(241, Direction::in, Kind::stall);
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(1, &value, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(value, 777);
}

TEST_F(Cpu2Flash, DataOfLengthZeroHasNoDataStage) {
    unsigned char b = 0;
    EXPECT_EQ(ls_cpu2flashdata(0, &b, 1000), 0);
    EXPECT_EQ(ls_cpu2flashdata(0, nullptr, 1000), 0);  // no buffer needed for no data
    const auto sent = requests(241);
    // Even with nothing to send, each call puts one request on the wire.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.bmRequestType, 0x40);
        EXPECT_EQ(r.wValue, 0);
        EXPECT_EQ(r.wIndex, 0);
        EXPECT_EQ(r.wLength, 0);
    }
}

TEST_F(Cpu2Flash, ShortDataTransfer) {
    // Outside an update the virtual CPU2 takes no data; a null buffer sends none.
    std::vector<unsigned char> data(100, 1);
    EXPECT_EQ(ls_cpu2flashdata(100, data.data(), 1000), KQ_ERR_CONTROL_TRANSFER);
    EXPECT_EQ(ls_cpu2flashdata(5, nullptr, 1000), KQ_ERR_CONTROL_TRANSFER);
    const auto sent = requests(241);
    // Both calls fail because fewer bytes moved than were asked for. The null buffer's length is
    // cut to 0 before sending, so 0 of 5 bytes counts as a short transfer.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].wLength, 100);
    EXPECT_EQ(sent[1].wLength, 0);
}

TEST_F(Cpu2Flash, NullOutPointersSendNothing) {
    EXPECT_EQ(ls_cpu2flash_f2(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(1, nullptr, 1000), EINVAL);
    EXPECT_TRUE(requests(241).empty());
}

// An application's update: start, announce the size, send all but the last byte in
// pieces (checking progress), then the last byte, which completes and writes the image.
TEST_F(Cpu2Flash, UpdateSequence) {
    std::vector<unsigned char> image(1000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7 + 3);
    ASSERT_EQ(ls_cpu2flash_f0(1000), 0);
    ASSERT_EQ(ls_cpu2flash_f1(static_cast<unsigned short>(image.size()), 1000), 0);
    unsigned short progress = 0;
    // The condition stops before the last byte. For 1000 bytes the pieces are 256, 256, 256 and
    // 231, so progress reads 256, 512, 768 and 999.
    for (size_t at = 0; at + 1 < image.size(); at += 256) {
        const size_t n = std::min<size_t>(256, image.size() - 1 - at);
        ASSERT_EQ(ls_cpu2flashdata(static_cast<unsigned short>(n), image.data() + at, 1000), 0);
        ASSERT_EQ(ls_cpu2flash_f2(&progress, 1000), 0);
        EXPECT_EQ(progress, at + n);
    }
    unsigned short done = 0;
    ASSERT_EQ(ls_cpu2flash_f2_lastbyte(image.back(), &done, 1000), 0);
    // 65535 is the completion mark, not a byte count; the image has only 1000 bytes.
    EXPECT_EQ(done, 65535);

    // The flash state is copied while the camera is locked, so the checks below work on a fixed
    // snapshot.
    const auto flash = cam->with_lock([](kvsim::VirtualCamera& c) { return c.cpu2().flash(); });
    EXPECT_EQ(flash.written, image);
    EXPECT_EQ(flash.checksum, kvsim::Cpu2::crc16(image.data(), image.size()));
    EXPECT_EQ(flash.updates, 1u);
    unsigned int custom = 0;
    EXPECT_EQ(ls_customfirmware(&custom, 1000), 0);
    // The finished update also shows in a register: CPU2 now reports custom firmware.
    EXPECT_EQ(custom, 1u);
}

TEST_F(Cpu2Flash, LastByteBeforeTheEndReportsProgress) {
    ASSERT_EQ(ls_cpu2flash_f0(1000), 0);
    // With 3 bytes announced, the last-byte command can carry the whole image. The first two bytes
    // are simply stored and counted, and only the third reaches the announced size and ends the
    // update.
    ASSERT_EQ(ls_cpu2flash_f1(3, 1000), 0);
    unsigned short value = 0;
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(1, &value, 1000), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(2, &value, 1000), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(3, &value, 1000), 0);
    EXPECT_EQ(value, 65535);
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(4, &value, 1000), KQ_ERR_CPU2_FLASH_F2_CMD);  // update over
}

TEST_F(Cpu2Flash, OutOfOrderSteps) {
    unsigned short value = 777;
    EXPECT_EQ(ls_cpu2flash_f1(10, 1000), KQ_ERR_CPU2_FLASH_F1_CMD);      // no F0 before
    EXPECT_EQ(ls_cpu2flash_f2(&value, 1000), KQ_ERR_CPU2_FLASH_F2_CMD);  // nothing announced
    EXPECT_EQ(value, 777);
    ASSERT_EQ(ls_cpu2flash_f0(1000), 0);
    EXPECT_EQ(ls_cpu2flash_f1(0, 1000), KQ_ERR_CPU2_FLASH_F1_PARAM);
    // The refused size of 0 did not cancel the start, so F1 may be repeated without another F0.
    ASSERT_EQ(ls_cpu2flash_f1(4, 1000), 0);
    // Data may fill the announced size completely, but then the last-byte command has no place
    // left and the update cannot complete. A sender must therefore hold back one byte.
    std::vector<unsigned char> data(10, 9);
    EXPECT_EQ(ls_cpu2flashdata(10, data.data(), 1000), KQ_ERR_CONTROL_TRANSFER);  // 4 taken
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(1, &value, 1000), KQ_ERR_CPU2_FLASH_SIZE);  // no room
}

class Cpu2FlashLimits : public OpenedCameraTest {
protected:
    kvsim::CameraConfig config() override {
        kvsim::CameraConfig cfg;
        // With a capacity of 100, the 101 announced below is the smallest size that is too large.
        cfg.cpu2_flash_capacity = 100;
        cfg.cpu2_flash_write_fails = true;
        return cfg;
    }
};

TEST_F(Cpu2FlashLimits, SizeAndWriteErrors) {
    ASSERT_EQ(ls_cpu2flash_f0(1000), 0);
    EXPECT_EQ(ls_cpu2flash_f1(101, 1000), KQ_ERR_CPU2_FLASH_SIZE);
    // An image of one byte needs no data request, so the next command completes it and runs
    // straight into the failing write.
    ASSERT_EQ(ls_cpu2flash_f1(1, 1000), 0);
    unsigned short value = 777;
    EXPECT_EQ(ls_cpu2flash_f2_lastbyte(0xEE, &value, 1000), KQ_ERR_CPU2_FLASH_WRITE);
    EXPECT_EQ(value, 777);
}

class Cpu2FlashBroken : public OpenedCameraTest {
protected:
    kvsim::CameraConfig config() override {
        kvsim::CameraConfig cfg;
        // The erase belongs to F0, so this failure appears before any size or data is sent.
        cfg.cpu2_flash_erase_fails = true;
        return cfg;
    }
};

TEST_F(Cpu2FlashBroken, StartFails) {
    EXPECT_EQ(ls_cpu2flash_f0(1000), KQ_ERR_CPU2_FLASH_F0_CMD);
}

}  // namespace
