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
