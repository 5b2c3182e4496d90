/*
 * Works out how many bytes of the stream may predate the present moment and reads them away. The
 * first function gives a count of whole lines, the second consumes that many, so a stream that
 * stood at a line start stands at one again afterwards.
 */
#include "camera/stale_lines.h"

#include "camera/errors.h"
#include "kelvane.h"
#include "kelvane_limits.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace kelvane_tool {
namespace {

constexpr unsigned int kWaitMs = 100;     // one wait for line data
constexpr std::size_t kChunk = 1 << 20;   // bytes taken from the ring buffer at most at once

} // namespace

std::uint64_t lines_begun_before_now(std::uint64_t line_bytes, int transfer_length, unsigned settle_lines)
{
    const auto stored = static_cast<std::uint64_t>(std::max(ls_getpipe(nullptr, 0), 0));
    const auto under_way = static_cast<std::uint64_t>(std::max(transfer_length, KELVANE_MIN_PACKET_LENGTH));
    // Adding line_bytes - 1 rounds up: 10000 bytes stored and 4096 under way with lines of 4096
    // bytes make 4 lines, and one settling line makes 5.
    return (stored + under_way + line_bytes - 1) / line_bytes + settle_lines;
}

bool drop_stale_lines(std::uint64_t lines, std::uint64_t line_bytes, double stall_seconds,
                      const std::function<bool()>& stop, const std::string& stall_message)
{
    using Clock = std::chrono::steady_clock;
    std::uint64_t left = lines * line_bytes;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    auto last_data = Clock::now();
    while (left > 0) {
        if (stop && stop())
            return false;
        ls_waitforpipe(kWaitMs);
        // The request is capped at what is left to drop, so the first byte of the next line stays
        // in the ring buffer.
        const int got = ls_getpipe(buffer.data(), static_cast<int>(std::min<std::uint64_t>(left, buffer.size())));
        if (got < 0)
            check(got, "reading the line data");
        if (got > 0) {
            left -= static_cast<std::uint64_t>(got);
            last_data = Clock::now();
        } else if (std::chrono::duration<double>(Clock::now() - last_data).count() >= stall_seconds) {
            throw Failure(stall_message);
        }
    }
    return true;
}

} // namespace kelvane_tool
