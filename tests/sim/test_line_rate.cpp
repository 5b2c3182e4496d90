// The virtual camera's line source: its line rate follows CPU2's integration time when
// configured to.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "LineSource.h"

namespace {

constexpr uint32_t kPixels = 256;

TEST(LineRate, FollowsTheIntegrationTimeWhenConfigured)
{
    kvsim::StreamConfig cfg;
    cfg.pixels = kPixels;
    cfg.line_rate_follows_integration = true;
    kvsim::LineSource source(cfg);
    source.set_integration_time(2000);  // one line per 2 ms

    const auto start = kvsim::Clock::now();
    std::vector<uint8_t> buf(kPixels * 2 * 10);
    // Ten lines asked at the start are ready 20 ms later, not before.
    const kvsim::BulkReply first = source.read(buf.data(), buf.size(), start);
    ASSERT_EQ(first.kind, kvsim::BulkReply::Kind::not_ready);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(first.ready_at - start).count(), 20000);
    EXPECT_EQ(source.read(buf.data(), buf.size(), first.ready_at).kind, kvsim::BulkReply::Kind::data);

    // A longer integration time slows the line rate down.
    source.set_integration_time(4000);
    const auto now = first.ready_at;
    const kvsim::BulkReply next = source.read(buf.data(), buf.size(), now);
    ASSERT_EQ(next.kind, kvsim::BulkReply::Kind::not_ready);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(next.ready_at - now).count(), 40000);
}

} // namespace

// The camera's FIFO, driven on a clock of the test's own: lines are made at the line rate
// whether the host reads or not.
class CameraFifo : public ::testing::Test {
protected:
    static constexpr double kRate = 1000;          // lines per second: one per millisecond
    static constexpr size_t kLine = kPixels * 2;
    static constexpr size_t kFifoLines = 8;

    CameraFifo() {
        kvsim::StreamConfig cfg;
        cfg.pixels = kPixels;
        cfg.line_rate = kRate;
        cfg.fifo_bytes = kFifoLines * kLine;
        source.configure(cfg);
        // The first transfer starts the sensor's clock.
        EXPECT_EQ(source.read(buf.data(), kLine, start).kind, kvsim::BulkReply::Kind::not_ready);
    }
    static kvsim::Clock::time_point at_line(uint64_t lines) { return start + std::chrono::milliseconds(lines); }
    // One transfer of `lines` lines at time t, its counter words appended to `words`.
    void read_lines(size_t lines, kvsim::Clock::time_point t) {
        const kvsim::BulkReply r = source.read(buf.data(), lines * kLine, t);
        ASSERT_EQ(r.kind, kvsim::BulkReply::Kind::data);
        ASSERT_EQ(r.length, lines * kLine);
        for (size_t i = 0; i < r.length; i += 4)
            words.push_back(uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16 |
                            uint32_t(buf[i + 3]) << 24);
    }
    // Lines missing between the words read: each jump of the counter, in whole lines.
    uint64_t gap_lines() const {
        uint64_t missing_words = 0;
        for (size_t i = 1; i < words.size(); ++i) {
            EXPECT_GT(words[i], words[i - 1]);
            missing_words += words[i] - words[i - 1] - 1;
        }
        EXPECT_EQ(missing_words % (kLine / 4), 0u) << "lines are lost whole";
        return missing_words / (kLine / 4);
    }

    static inline const kvsim::Clock::time_point start = kvsim::Clock::now();
    kvsim::LineSource source;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kLine * 64);
    std::vector<uint32_t> words;
};

TEST_F(CameraFifo, AHostThatKeepsUpLosesNothing)
{
    // Four lines every 4 ms for 200 ms: the FIFO never holds more than four lines.
    for (uint64_t t = 4; t <= 200; t += 4) read_lines(4, at_line(t));
    EXPECT_EQ(words.front(), 0u);
    EXPECT_EQ(gap_lines(), 0u);
    EXPECT_EQ(source.lines_lost(), 0u);
}

TEST_F(CameraFifo, AHostThatFallsBehindLosesWholeLinesAndTheirCountShows)
{
    read_lines(2, at_line(2));
    // The host looks away for 30 ms: 30 lines are made, the FIFO keeps 8 of them.
    read_lines(8, at_line(32));
    EXPECT_EQ(source.lines_lost(), 22u);
    // The next lines come from behind the gap of the 22 lines lost.
    read_lines(1, at_line(33));
    EXPECT_EQ(gap_lines(), 22u);
    EXPECT_EQ(source.lines_lost(), 22u);
    EXPECT_EQ(source.bytes_served(), 11 * kLine);
}

TEST_F(CameraFifo, AWaitingTransferTakesTheLinesAsTheyComeSoNoneIsLost)
{
    // A transfer of 40 lines (more than the FIFO holds) waits for them and gets them all.
    const kvsim::BulkReply waiting = source.read(buf.data(), 40 * kLine, at_line(0));
    ASSERT_EQ(waiting.kind, kvsim::BulkReply::Kind::not_ready);
    EXPECT_EQ(waiting.ready_at, at_line(40));
    read_lines(40, waiting.ready_at);
    EXPECT_EQ(gap_lines(), 0u);
    EXPECT_EQ(source.lines_lost(), 0u);
}

TEST_F(CameraFifo, ACancelledTransferTakesTheBytesSentIntoItAlong)
{
    ASSERT_EQ(source.read(buf.data(), 40 * kLine, at_line(0)).kind, kvsim::BulkReply::Kind::not_ready);
    // The host gives up after 25 lines: they went into its transfer and are gone.
    EXPECT_EQ(source.cancel(buf.data(), 40 * kLine, at_line(25)), 25 * kLine);
    EXPECT_EQ(kvsim::LineSource::counter_byte(24 * kLine), buf[24 * kLine]);
    read_lines(2, at_line(27));
    EXPECT_EQ(words.front(), 25 * kLine / 4) << "the stream goes on behind the cancelled transfer";
    EXPECT_EQ(source.bytes_served(), 27 * kLine);
    EXPECT_EQ(source.lines_lost(), 0u) << "the camera sent every line";
}
