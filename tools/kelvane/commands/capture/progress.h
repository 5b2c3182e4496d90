// Progress of a capture on stderr: a bar redrawn in place when stderr is a terminal, one
// plain line per second otherwise, or nothing.
#pragma once

#include <cstdint>

namespace kelvane_tool {

enum class ProgressStyle { none, bar, lines };

// The style for --progress auto: a bar on a terminal, plain lines otherwise.
ProgressStyle automatic_progress_style();

struct ProgressState {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    double elapsed = 0;        // seconds since the camera was opened
    double fill = 0;           // ring buffer fill, 0..1, when last read
    double idle = 0;           // seconds since data last arrived (since the start before any)
};

// Seconds without data after which the display says it is waiting rather than guessing a
// time left.
constexpr double kProgressWaitingAfter = 1.0;

class Progress {
public:
    // Either target_lines or target_seconds is positive: the capture's planned end.
    Progress(ProgressStyle style, std::uint64_t target_lines, double target_seconds);

    // Shows the state if the last display is long enough ago.
    void update(const ProgressState& state);
    // Shows the final state and ends the bar's line.
    void finish(const ProgressState& state);

private:
    void show(const ProgressState& state);
    double fraction(const ProgressState& state) const;

    ProgressStyle style_;
    std::uint64_t target_lines_;
    double target_seconds_;
    double last_shown_ = 0;  // the first display comes one interval after the start
};

} // namespace kelvane_tool
