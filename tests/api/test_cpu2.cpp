// CPU2's register protocol through the exported functions, the real libusb and the
// virtual CPU2.
#include <libusb.h>

#include <cerrno>
#include <functional>
#include <string>

#include "open_camera.h"

namespace {

using kvsim::Direction;
using Kind = kvsim::ControlFault::Kind;

// Drives CPU2's registers through the library and compares return codes, out-values and the
// recorded USB requests. A set sends the text "s<register>:<value>\r" with request 32 and then
// reads status register 255 for the verdict. A get is a single inbound request 32 with the
// register in the low byte of wValue, answered by text such as "g3:1000;" or an error such as
// "?:2;". Tests either plant a reply, for the next read or for a given register, or let the
// virtual CPU2 answer by itself.
class Cpu2Registers : public OpenedCameraTest {};

// Reply texts CPU2 may give to a read of register 3, as ls_getinttime delivers them.
struct ReplyCase {
    std::string reply;
    int rc;
    // Expected out-value after the call, which is 0 for each failing read; the status cases have
    // no out-value and ignore it.
    unsigned int value;
};

TEST_F(Cpu2Registers, ReplyTable) {
    // A reply naming another register (g4) is a register error, while one without a readable
    // register (gx) is a format error. Leading whitespace and a missing semicolon are tolerated,
    // other leading characters are not. A negative number wraps into the unsigned result: -5
    // becomes 4294967296 - 5 = 4294967291. Numbers that fit neither a signed nor an unsigned
    // 32-bit integer, such as 4294967296 and -2147483649, are refused.
    const ReplyCase cases[] = {
        {"g3:1000;", 0, 1000},
        {"g3:1000", 0, 1000},
        {"g4:1000;", KQ_ERR_CPU2_REGISTER, 0},
        {"gx:1000;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"g3:abc;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"g3:;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"?:2;", KQ_ERR_CPU2_UNKNOWN_SET_CMD, 0},
        {"?:x;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"?3:5;", KQ_ERR_CPU2_GET_CMD_PARAM, 0},
        {"x?:2;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"\ng3:1000;", 0, 1000},
        {" g3:1000;", 0, 1000},
        {"g3:-5;", 0, 4294967291u},
        {"g3:2147483647;", 0, 2147483647u},
        {"g3:3000000000;", 0, 3000000000u},
        {"g3:4294967295;", 0, 4294967295u},
        {"g3:4294967296;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"g3:-2147483649;", KQ_ERR_GET_INVALID_FORMAT, 0},
    };
    for (const ReplyCase& c : cases) {
        next_reply(c.reply);
        // Starts non-zero so that a failed read has to store the 0 itself to pass.
        unsigned int value = 0xDEADBEEF;
        EXPECT_EQ(ls_getinttime(&value, 1000), c.rc) << c.reply;
        EXPECT_EQ(value, c.value) << c.reply;
    }
    // One fetch per read, for register 3.
    const auto sent = requests(32);
    // The equal count also shows that a bad reply is not followed by a retry.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (const auto& r : sent) {
        // 0xC0 is a vendor request to the device with data coming in; 0x40, used by the sets, is
        // the same with data going out.
        EXPECT_EQ(r.bmRequestType, 0xC0);
        EXPECT_EQ(r.wValue & 0xFF, 3);
    }
}

TEST_F(Cpu2Registers, SetCommandWireText) {
    struct Case { std::function<int()> call; std::string command; };
    // Mode is cut to its low two bits before sending, so 6 (binary 110) goes out as 2 and 255 as
    // 3. State 3 goes out as 1.
    const Case cases[] = {
        {[] { return ls_setinttime(1000, 1000); }, "s3:1000\r"},
        {[] { return ls_setmode(6, 1000); }, "s1:2\r"},
        {[] { return ls_setstate(3, 1000); }, "s2:1\r"},
        {[] { return ls_setmode(255, 1000); }, "s1:3\r"},
    };
    for (const Case& c : cases) {
        // Drops the requests of the previous case, so the two counted below belong to this call
        // alone.
        cam->clear_trace();
        EXPECT_EQ(c.call(), 0) << c.command;
        const auto sent = requests(32);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].bmRequestType, 0x40);
        EXPECT_EQ(text(sent[0]), c.command);
        EXPECT_EQ(sent[1].bmRequestType, 0xC0);
        EXPECT_EQ(sent[1].wValue & 0xFF, 255);  // then the status register
    }
}

TEST_F(Cpu2Registers, SetMasksModeAndState) {
    ASSERT_EQ(ls_setmode(6, 1000), 0);
    ASSERT_EQ(ls_setstate(3, 1000), 0);
    // Looks into the virtual CPU2 directly first, so the later reads through the library are
    // compared with a known register content.
    EXPECT_EQ(registers().mode, 2u);
    EXPECT_EQ(registers().state, 1u);
    unsigned char mode = 0, state = 0;
    ASSERT_EQ(ls_getmode(&mode, 1000), 0);
    ASSERT_EQ(ls_getstate(&state, 1000), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(state, 1);
}

TEST_F(Cpu2Registers, StatusReplies) {
    // An error number n from the status register becomes -10150 - n, so -5 gives -10145. By the
    // same sum -10150 would come out as 0 and pass for success, which is why that reply has to be
    // a format error.
    const ReplyCase cases[] = {
        {"g255:0;", 0, 0},
        {"g255:4;", KQ_ERR_CPU2_SET_CMD_PARAM, 0},
        {"?:6;", KQ_ERR_CPU2_SET_CMD_VALUE, 0},
        {"g3:0;", KQ_ERR_CPU2_REGISTER, 0},
        {"g255:x;", KQ_ERR_GET_INVALID_FORMAT, 0},
        {"g255:4294957146;", KQ_ERR_GET_INVALID_FORMAT, 0},  // -10150: never a success
        {"g255:-5;", -10145, 0},                             // CPU2's error number -5
        {"g255:4294967295;", KQ_ERR_GET_INVALID_FORMAT, 0},  // no error number, not -1
    };
    for (const ReplyCase& c : cases) {
        // Only the status read is given a planted reply; the set command before it still goes out
        // as usual.
        register_reply(255, c.reply);
        EXPECT_EQ(ls_setinttime(1000, 1000), c.rc) << c.reply;
    }
}

TEST_F(Cpu2Registers, IntegrationTimeRoundTripAboveSignedRange) {
    // 2147483647 and 2147483648 lie on either side of the signed limit, so a signed conversion in
    // the command text or in the reply parsing would show here.
    for (unsigned int t : {1u, 2147483647u, 2147483648u, 3000000000u, 4260000000u, 4294967295u}) {
        ASSERT_EQ(ls_setinttime(t, 1000), 0) << t;
        EXPECT_EQ(registers().inttime, t);
        unsigned int back = 0;
        EXPECT_EQ(ls_getinttime(&back, 1000), 0) << t;
        EXPECT_EQ(back, t);
    }
}

TEST_F(Cpu2Registers, VirtualCpu2Verdicts) {
    EXPECT_EQ(ls_setinttime(0, 1000), KQ_ERR_CPU2_SET_CMD_VALUE);  // below the shortest time
    EXPECT_EQ(registers().inttime, kvsim::CameraConfig{}.cpu2_inttime);  // unchanged
    // The verdict stays readable in the status register: 6 is the number that the library turned
    // into KQ_ERR_CPU2_SET_CMD_VALUE.
    EXPECT_EQ(registers().status, 6u);
    EXPECT_EQ(ls_setinttime(500, 1000), 0);
    // A successful set overwrites the old error, so it cannot be taken for the verdict on a later
    // command.
    EXPECT_EQ(registers().status, 0u);
}

TEST_F(Cpu2Registers, ReadsCutToWidth) {
    // The replies are wider than the results, and the low bits are kept: 258 is 0x102 and gives
    // mode 2, 513 is 0x201 and gives state 1, 65537 gives version 1, and 69632 is 0x11000 and
    // gives type 0x1000. The packet length stays signed, and the custom firmware value uses all 32
    // bits.
    register_reply(1, "g1:258;");
    register_reply(2, "g2:513;");
    register_reply(0, "g0:65537;");
    register_reply(254, "g254:69632;");
    register_reply(253, "g253:-5;");
    register_reply(252, "g252:4294967295;");
    unsigned char mode = 0, state = 0;
    unsigned short version = 0, type = 0;
    int packet = 0;
    unsigned int custom = 0;
    EXPECT_EQ(ls_getmode(&mode, 1000), 0);
    EXPECT_EQ(ls_getstate(&state, 1000), 0);
    EXPECT_EQ(ls_getmcu2version(&version, 1000), 0);
    EXPECT_EQ(ls_getmcu2sensortype(&type, 1000), 0);
    EXPECT_EQ(ls_getpacketlength(&packet, 1000), 0);
    EXPECT_EQ(ls_customfirmware(&custom, 1000), 0);
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(type, 0x1000);
    EXPECT_EQ(packet, -5);
    EXPECT_EQ(custom, 4294967295u);
}

TEST_F(Cpu2Registers, ReadsOfTheVirtualCpu2) {
    unsigned short version = 0, type = 0;
    int packet = 0;
    EXPECT_EQ(ls_getmcu2version(&version, 1000), 0);
    EXPECT_EQ(ls_getmcu2sensortype(&type, 1000), 0);
    EXPECT_EQ(ls_getpacketlength(&packet, 1000), 0);
    EXPECT_EQ(version, 0x0201);
    EXPECT_EQ(type, 0x1000);
    EXPECT_EQ(packet, 4096);
    const auto sent = requests(32);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].wValue & 0xFF, 0);
    EXPECT_EQ(sent[1].wValue & 0xFF, 254);
    EXPECT_EQ(sent[2].wValue & 0xFF, 253);
}

// Every read leaves 0 after any failure: error reply, bad form, a failed transfer.
TEST_F(Cpu2Registers, ReadsAreZeroAfterFailure) {
    // The zero function looks at the same variable that call fills, which lets results of
    // different widths share one loop.
    struct Getter { const char* name; std::function<int()> call; std::function<bool()> zero; };
    unsigned char mode, state;
    unsigned short version, type;
    int packet;
    unsigned int inttime, custom;
    const Getter getters[] = {
        {"mode", [&] { return ls_getmode(&mode, 1000); }, [&] { return mode == 0; }},
        {"state", [&] { return ls_getstate(&state, 1000); }, [&] { return state == 0; }},
        {"version", [&] { return ls_getmcu2version(&version, 1000); }, [&] { return version == 0; }},
        {"sensortype", [&] { return ls_getmcu2sensortype(&type, 1000); }, [&] { return type == 0; }},
        {"packetlength", [&] { return ls_getpacketlength(&packet, 1000); }, [&] { return packet == 0; }},
        {"inttime", [&] { return ls_getinttime(&inttime, 1000); }, [&] { return inttime == 0; }},
        {"customfirmware", [&] { return ls_customfirmware(&custom, 1000); }, [&] { return custom == 0; }},
    };
    // Register 999 belongs to none of the getters, so this one reply is a mismatch for all of
    // them.
    const std::function<void()> failures[] = {
        [&] { next_reply("?:3;"); },
        [&] { next_reply("g999:1;"); },
        [&] { set_fault(32, Direction::in, Kind::stall); },
    };
    for (const auto& g : getters) {
        for (const auto& fail : failures) {
            // Refilled before each failure, because a 0 left by the previous round would hide a
            // read that stores nothing.
            mode = state = 0xAB;
            version = type = 0xABCD;
            packet = -1;
            inttime = custom = 0xABCDEF;
            fail();
            EXPECT_NE(g.call(), 0) << g.name;
            EXPECT_TRUE(g.zero()) << g.name;
        }
    }
}

TEST_F(Cpu2Registers, FailedSendFetchesNothing) {
    set_fault(32, Direction::out, Kind::stall);
    EXPECT_EQ(ls_setinttime(1000, 1000), LIBUSB_ERROR_PIPE);
    // The transfer ends after 2 bytes, fewer than the command text has, and libusb reports no
    // error for that; the library must compare the counts itself.
    set_fault(32, Direction::out, Kind::short_reply, 2);
    EXPECT_EQ(ls_setmode(1, 1000), KQ_ERR_CONTROL_TRANSFER);
    const auto sent = requests(32);
    // Two outbound requests and no inbound one: after a failed send the status register would only
    // describe some earlier command.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bmRequestType, 0x40);
    EXPECT_EQ(sent[1].bmRequestType, 0x40);
}

TEST_F(Cpu2Registers, RegisterFaultAnswersEveryRead) {
    // Unlike a reply planted for the next read, this one stays in force, so the second read fails
    // in the same way.
    register_reply(3, "?:3;");
    unsigned int t = 5;
    EXPECT_EQ(ls_getinttime(&t, 1000), KQ_ERR_CPU2_UNKNOWN_GET_CMD);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(ls_getinttime(&t, 1000), KQ_ERR_CPU2_UNKNOWN_GET_CMD);
}

TEST_F(Cpu2Registers, NullOutPointersSendNothing) {
    EXPECT_EQ(ls_getmode(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_getstate(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_getinttime(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_getmcu2version(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_getmcu2sensortype(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_getpacketlength(nullptr, 1000), EINVAL);
    EXPECT_EQ(ls_customfirmware(nullptr, 1000), EINVAL);
    EXPECT_TRUE(requests(32).empty());
}

TEST_F(CameraTest, Cpu2WithNoCameraOpen) {
    unsigned int t = 9;
    EXPECT_EQ(ls_setinttime(1000, 1000), KQ_ERR_USB_INVALID_HANDLE);
    EXPECT_EQ(ls_getinttime(&t, 1000), KQ_ERR_USB_INVALID_HANDLE);
    // The out-value is cleared even when there is no camera to ask.
    EXPECT_EQ(t, 0u);
}

}  // namespace
