/*
 * Draws the progress of a capture on stderr. update compares the capture's elapsed time with the
 * time of the last display and returns early until the style's interval has passed; finish shows
 * the last state regardless of the interval. Both go through show, which takes the completed share
 * from fraction and derives rates and time left from it and the state's totals. The style is fixed
 * at construction and decides both the interval and the layout.
 */
#include "commands/capture/progress.h"

#include "camera/format.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace kelvane_tool {
namespace {

constexpr double kBarInterval = 0.2;   // seconds between redraws of the bar
constexpr double kLineInterval = 1.0;  // seconds between plain progress lines
constexpr int kBarWidth = 24;

std::string clock_text(double seconds)
{
    // Fractions of a second are cut off and minutes do not roll over into hours: 3725.8 gives
    // 62:05.
    const long s = static_cast<long>(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

ProgressStyle automatic_progress_style()
{
    return isatty(STDERR_FILENO) ? ProgressStyle::bar : ProgressStyle::lines;
}

Progress::Progress(ProgressStyle style, std::uint64_t target_lines, double target_seconds)
    : style_(style), target_lines_(target_lines), target_seconds_(target_seconds)
{
}

double Progress::fraction(const ProgressState& s) const
{
    // A line target takes precedence; the time target counts only when there is none, and must
    // then be positive because it is the divisor.
    if (target_lines_ > 0)
        return std::min(1.0, static_cast<double>(s.lines) / static_cast<double>(target_lines_));
    return std::min(1.0, s.elapsed / target_seconds_);
}

void Progress::update(const ProgressState& state)
{
    const double interval = style_ == ProgressStyle::bar ? kBarInterval : kLineInterval;
    if (style_ == ProgressStyle::none || state.elapsed - last_shown_ < interval)
        return;
    last_shown_ = state.elapsed;
    show(state);
}

void Progress::finish(const ProgressState& state)
{
    if (style_ == ProgressStyle::none)
        return;
    show(state);
    if (style_ == ProgressStyle::bar)
        std::fputc('\n', stderr);
}

void Progress::show(const ProgressState& s)
{
    const double f = fraction(s);
    const double rate = s.elapsed > 0 ? s.bytes / s.elapsed : 0;
    const double line_rate = s.elapsed > 0 ? s.lines / s.elapsed : 0;
    const bool waiting = s.bytes == 0 || s.idle >= kProgressWaitingAfter;
    // Assumes the rest goes at the average pace so far: 10 s at a quarter done leaves 10 * 0.75 /
    // 0.25 = 30 s.
    const double remaining = f > 0 ? s.elapsed * (1 - f) / f : 0;
    const std::string counts = std::to_string(s.lines) + (target_lines_ > 0 ? "/" + std::to_string(target_lines_) : "") + " lines";
    char rates[64];
    std::snprintf(rates, sizeof rates, "%s/s, %.0f lines/s", human_bytes(rate).c_str(), line_rate);
    char text[320];
    if (style_ == ProgressStyle::bar) {
        // fraction stops at 1, so filled is at most kBarWidth and the count of dots cannot go
        // below zero. Half done gives 12 of each.
        const int filled = static_cast<int>(f * kBarWidth);
        const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
        const std::string left = waiting ? "waiting for data" : clock_text(remaining) + " left";
        // The carriage return overwrites the previous bar, and the closing escape erases what a
        // longer earlier text would leave behind.
        std::snprintf(text, sizeof text, "\r[%s] %3.0f%%  %s  %s  ring %3.0f%%  %s elapsed, %s\033[K",
                      bar.c_str(), f * 100, counts.c_str(), rates, s.fill * 100,
                      clock_text(s.elapsed).c_str(), left.c_str());
    } else {
        char left[48];
        if (waiting)
            std::snprintf(left, sizeof left, "waiting for data");
        else
            std::snprintf(left, sizeof left, "%.1f s left", remaining);
        std::snprintf(text, sizeof text, "kelvane: %3.0f%%, %s, %s, ring buffer %.0f%%, %.1f s elapsed, %s\n",
                      f * 100, counts.c_str(), rates, s.fill * 100, s.elapsed, left);
    }
    std::fputs(text, stderr);
    std::fflush(stderr);
}

} // namespace kelvane_tool
