// The pipe reader thread without a camera: its settings, the throughput formula, and the
// ways it ends before its first transfer.
#include "stream/kq_pipethread.h"

#include "stream/kq_fifo.h"

#include "../support/address_space_limit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

struct settingcase { int requested; int used; };
void PrintTo(const settingcase& c, std::ostream* os) { *os << c.requested; }

class PipethreadPacketLength : public ::testing::TestWithParam<settingcase> {};
TEST_P(PipethreadPacketLength, HasAMinimumOf2048)
{
    kq_pipethread thread(nullptr, nullptr, GetParam().requested, 100);
    EXPECT_EQ(thread.getpacketlength(), GetParam().used);
}
INSTANTIATE_TEST_SUITE_P(Lengths, PipethreadPacketLength, ::testing::Values(
    settingcase{INT_MIN, 2048}, settingcase{-1, 2048}, settingcase{0, 2048}, settingcase{100, 2048},
    settingcase{2047, 2048}, settingcase{2048, 2048}, settingcase{4096, 4096}, settingcase{65536, 65536}));

class PipethreadInterval : public ::testing::TestWithParam<settingcase> {};
TEST_P(PipethreadInterval, HasAMinimumOf50)
{
    kq_pipethread thread(nullptr, nullptr, 4096, GetParam().requested);
    EXPECT_EQ(thread.getinterval(), GetParam().used);
}
INSTANTIATE_TEST_SUITE_P(Intervals, PipethreadInterval, ::testing::Values(
    settingcase{-5, 50}, settingcase{0, 50}, settingcase{49, 50}, settingcase{50, 50}, settingcase{100, 100}));

struct throughputcase { quint32 bytes; qint64 elapsedms; int expected; };
void PrintTo(const throughputcase& c, std::ostream* os) { *os << c.bytes << " bytes at " << c.elapsedms << " ms"; }

class PipethreadThroughput : public ::testing::TestWithParam<throughputcase> {};
TEST_P(PipethreadThroughput, DividesByWholeSeconds)
{
    const throughputcase c = GetParam();
    EXPECT_EQ(kq_pipethread::throughput(c.bytes, c.elapsedms), c.expected);
}
INSTANTIATE_TEST_SUITE_P(Figures, PipethreadThroughput, ::testing::Values(
    throughputcase{1024000, 1000, 1024000},           // 250 transfers of 4096 bytes in a second
    throughputcase{1024000, 1500, 1024000},           // not 682,666: the divisor is whole seconds
    throughputcase{1024000, 1999, 1024000},
    throughputcase{1024000, 2000, 512000},
    throughputcase{0, 1000, 0},
    throughputcase{3000000000u, 2500, 1500000000},    // the counter is unsigned 32-bit
    throughputcase{4000000000u, 3001, 1333333333}));

TEST(Pipethread, NewThreadReportsNoThroughput)
{
    kq_pipethread thread(nullptr, nullptr, 4096, 100);
    EXPECT_EQ(thread.getfps(), 0);
    EXPECT_FALSE(thread.shouldstop());
}

TEST(Pipethread, CarriesItsMetaObject)
{
    kq_pipethread thread(nullptr, nullptr, 4096, 100);
    EXPECT_STREQ(thread.metaObject()->className(), "kq_pipethread");
    EXPECT_EQ(thread.metaObject()->superClass(), &QThread::staticMetaObject);
    EXPECT_EQ(thread.qt_metacast("kq_pipethread"), static_cast<void*>(&thread));
    EXPECT_EQ(thread.qt_metacast(nullptr), nullptr);
    EXPECT_NE(thread.qt_metacast("QThread"), nullptr);
}

// The device handle is null: had the thread tried a transfer, libusb would have crashed.
TEST(Pipethread, StopRequestedBeforeStartEndsItWithoutATransfer)
{
    kq_fifo fifo(0);
    kq_pipethread thread(&fifo, nullptr, 4096, 100);
    thread.stopthread();
    EXPECT_TRUE(thread.shouldstop());
    thread.start();
    EXPECT_TRUE(thread.wait());
    EXPECT_TRUE(thread.isFinished());
    EXPECT_EQ(fifo.getcount(), 0);
    EXPECT_EQ(thread.getfps(), 0);
}

// Without its transfer buffer the thread ends at once, without a transfer on the (null)
// handle and without a stop request.
TEST(Pipethread, TransferBufferThatCannotBeAllocatedEndsTheThread)
{
    if (KELVANE_TEST_SANITIZED) GTEST_SKIP() << "address-space limit not usable with sanitizers";
    kq_fifo fifo(0);
    kq_pipethread thread(&fifo, nullptr, INT_MAX, 100);
    address_space_limit limit(256u << 20);
    ASSERT_TRUE(limit.active());
    thread.start();
    EXPECT_TRUE(thread.wait());
    EXPECT_TRUE(thread.isFinished());
    EXPECT_EQ(fifo.getcount(), 0);
}
