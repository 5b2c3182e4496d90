// The CPU2 component's operations that no exported function reaches, through the real
// libusb and the virtual CPU2.
#include <libusb.h>

#include <QString>

#include "component_fixture.h"

namespace {

using kvsim::Direction;
using Kind = kvsim::ControlFault::Kind;

// The components: setxmos on any register, getxmos of one the virtual CPU2 lacks.
class Cpu2Protocol : public Cpu2Components {};

TEST_F(Cpu2Protocol, LongestSetCommand) {
    EXPECT_EQ(xmos->setxmos(255, 4294967295u, 1000), KQ_ERR_CPU2_UNKNOWN_SET_CMD);
    const auto sent = requests(32);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(text(sent[0]), "s255:4294967295\r");
    EXPECT_EQ(sent[0].data.size(), 16u);
}

TEST_F(Cpu2Protocol, UnknownRegister) {
    unsigned int value = 7;
    EXPECT_EQ(xmos->getxmos(17, value, 1000), KQ_ERR_CPU2_UNKNOWN_GET_CMD);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(xmos->setxmos(0, 1, 1000), KQ_ERR_CPU2_UNKNOWN_SET_CMD);
}

// setgetxmosflash, which no exported function reaches: the whole reply, empty after failure.
class Cpu2FlashCommand : public Cpu2Components {};

TEST_F(Cpu2FlashCommand, WholeReplyAndEmptyAfterFailure) {
    QString reply = QStringLiteral("old");
    ASSERT_EQ(xmos->setgetxmosflash(0, 0, 0, reply, 1000), 0);
    EXPECT_EQ(reply, QStringLiteral("f0:65535;"));
    ASSERT_EQ(xmos->setgetxmosflash(7, 0, 0, reply, 1000), 0);
    EXPECT_EQ(reply, QStringLiteral("?:1;"));  // a command the virtual CPU2 does not know
    set_fault(241, Direction::in, Kind::stall);
    EXPECT_EQ(xmos->setgetxmosflash(0, 0, 0, reply, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(reply.isEmpty());
}

}  // namespace
