// The plugin's parts that need neither GStreamer nor a camera: the automatic transfer length
// and where the stream's bytes go in a padded frame.
#include "FrameLayout.h"
#include "TransferLength.h"

#include <gtest/gtest.h>

#include <vector>

using kelvane_gst::fill_time;
using kelvane_gst::FrameLayout;
using kelvane_gst::transfer_length_for;

namespace {

constexpr int kRing = 32 << 20;

struct LengthCase {
    double bytes_per_second;
    int ring;
    int expected;
};

// The USB 2.0 rate of 13,000 lines of 2048 pixels, one line per 10 ms, the slowest rates
// (the minimum, though it cannot fill in half the time-out), a ring buffer that caps it, and
// a rate beyond any length.
const std::vector<LengthCase> kLengths = {
    {13000.0 * 4096, kRing, 532480}, {100.0 * 4096, kRing, 4096},   {1000.0 * 4096, kRing, 40960},
    {1.0 * 4096, kRing, 2048},       {10.0, kRing, 2048},           {0, kRing, 2048},
    {13000.0 * 4096, 1 << 20, 262144}, {1e12, kRing, 1 << 20},      {1e12, 3000000, 749568},
};

} // namespace

TEST(TransferLength, ChosenFromTheRate)
{
    for (const auto& c : kLengths)
        EXPECT_EQ(transfer_length_for(c.bytes_per_second, c.ring), c.expected) << c.bytes_per_second << " " << c.ring;
}

TEST(TransferLength, AMultipleOfThePacketThatCarriesTheRateWithinHalfTheTimeout)
{
    for (double lines = 0.5; lines < 2e5; lines *= 1.7) {
        const double rate = lines * 2 * 2048;
        const int length = transfer_length_for(rate, kRing);
        EXPECT_EQ(length % 512, 0) << lines;
        EXPECT_GE(length, 2048) << lines;
        EXPECT_LE(length, 1 << 20) << lines;
        if (rate * 0.5 >= 2048) {
            EXPECT_LE(fill_time(length, rate), 0.5) << lines;
        }
        // Fills in at most about 10 ms (one packet more), unless capped.
        if (length > 2048 && length < (1 << 20)) {
            EXPECT_LE(length, rate * 0.01 + 512) << lines;
        }
    }
}

TEST(FrameLayout, UnpaddedLinesAreOneRun)
{
    const FrameLayout layout(4096, 4096, 3);
    EXPECT_EQ(layout.stream_bytes(), 3u * 4096);
    EXPECT_EQ(layout.offset_of(5000), 5000u);
    EXPECT_EQ(layout.run_from(5000), 3u * 4096 - 5000);
}

TEST(FrameLayout, PaddedLinesStartAtTheirStride)
{
    const FrameLayout layout(2046, 2048, 4);  // 1023 pixels, rows padded to 4 bytes
    EXPECT_EQ(layout.stream_bytes(), 4u * 2046);
    EXPECT_EQ(layout.offset_of(0), 0u);
    EXPECT_EQ(layout.offset_of(2045), 2045u);
    EXPECT_EQ(layout.offset_of(2046), 2048u);
    EXPECT_EQ(layout.offset_of(3 * 2046 + 7), 3u * 2048 + 7);
    EXPECT_EQ(layout.run_from(2046 + 46), 2000u);  // to the end of the line
    EXPECT_EQ(layout.run_from(3 * 2046), 2046u);
}
