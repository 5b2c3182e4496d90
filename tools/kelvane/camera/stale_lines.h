// Lines begun before a moment that matters (the settings acknowledged, a command started):
// how many may still be on their way, and dropping them so that what follows starts on a
// line that the camera began afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane_tool {

// The lines the camera may have begun before now: the bytes stored in the ring buffer and
// the transfer under way (transfer_length, at least the library's shortest), rounded up to
// whole lines, and settle_lines more for the line the sensor was integrating.
std::uint64_t lines_begun_before_now(std::uint64_t line_bytes, int transfer_length, unsigned settle_lines);

// Reads and drops `lines` whole lines from the stream, so that it stays aligned. Returns
// false when stop() says so first; throws a Failure with stall_message when the camera sends
// nothing for stall_seconds.
bool drop_stale_lines(std::uint64_t lines, std::uint64_t line_bytes, double stall_seconds,
                      const std::function<bool()>& stop, const std::string& stall_message);

} // namespace kelvane_tool
