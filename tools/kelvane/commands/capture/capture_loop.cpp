/*
 * Moves the camera's bytes from the ring buffer to the outputs and decides when to stop. When
 * settings were sent, the drop runs first and takes whole lines, so the capture loop starts on a
 * line boundary. The loop counts bytes, not lines: a limit in lines or in seconds becomes a byte
 * target, and the line count is worked out from the bytes read. Both steps poll StopSignals, so
 * the caller keeps one alive around them. How the loop ended goes back in the CaptureResult, which
 * the summary and the exit status use.
 */
#include "commands/capture/capture_loop.h"

#include "camera/errors.h"
#include "camera/open_camera.h"
#include "camera/stale_lines.h"
#include "camera/stop_signals.h"
#include "kelvane.h"
#include "kelvane_limits.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <vector>

namespace kelvane_tool {
namespace {

// While no data comes, a stop signal and the stall limit are looked at about this often.
constexpr unsigned int kWaitMs = 100;    // one wait for line data
constexpr double kProbeInterval = 0.5;   // seconds without data before asking the camera
constexpr std::size_t kChunk = 1 << 20;  // bytes taken from the ring buffer at most at once

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ProgressStyle progress_style(const std::string& name)
{
    return name == "bar"     ? ProgressStyle::bar
           : name == "lines" ? ProgressStyle::lines
           : name == "none"  ? ProgressStyle::none
                             : automatic_progress_style();
}

} // namespace

std::optional<std::uint64_t> drop_lines_before_settings(const CaptureOptions& o)
{
    // The number is fixed before the first read, so lines that arrive during the drop do not raise
    // it.
    const std::uint64_t lines = lines_begun_before_now(o.line_bytes(), o.transfer.length, o.settle_lines);
    if (!drop_stale_lines(lines, o.line_bytes(), o.stall_seconds, StopSignals::requested,
                          "no data from the camera after the settings were applied; nothing was recorded"))
        return std::nullopt;
    return lines;
}

CaptureResult run_capture_loop(const CaptureOptions& o, StreamReader& reader, OutputSet& outputs)
{
    const std::uint64_t line_bytes = o.line_bytes();
    // UINT64_MAX means no byte target yet. The product relies on check_line_bytes having refused
    // counts that overflow 64 bits.
    std::uint64_t target_bytes = o.lines ? *o.lines * line_bytes : UINT64_MAX;
    const double target_seconds = o.seconds.value_or(0);

    Progress progress(progress_style(o.progress), o.lines.value_or(0), target_seconds);
    std::vector<std::uint8_t> buffer(kChunk);
    CaptureResult r;

    const auto start = Clock::now();
    double last_data = 0;
    double last_probe = 0;
    while (true) {
        r.state.elapsed = seconds_since(start);
        // Tested before the target, so a signal that comes with the last line still ends the
        // capture as interrupted or terminated.
        if (StopSignals::requested()) {
            r.ending = StopSignals::caught() == SIGTERM ? Ending::terminated : Ending::interrupted;
            break;
        }
        // Once the time is up, the bytes are rounded up to a whole line and the loop reads on to
        // there. With 2000-byte lines and 4500 bytes read, (4500 + 1999) / 2000 = 3 lines, so the
        // target is 6000; at exactly 4000 it stays 4000 and the loop ends at once.
        if (o.seconds && r.state.elapsed >= target_seconds && target_bytes == UINT64_MAX)
            target_bytes = (r.state.bytes + line_bytes - 1) / line_bytes * line_bytes;  // finish the line
        if (r.state.bytes >= target_bytes)
            break;

        const int waiting = reader.wait(kWaitMs);
        r.library_fps = ls_getfps();
        r.state.elapsed = seconds_since(start);
        r.state.idle = r.state.elapsed - last_data;
        if (waiting <= 0) {
            const double idle = r.state.idle;
            // The left side equals the time since the last probe or data, whichever is later. With
            // data at 2.0 s and a probe at 2.5 s, the next probe is due from 3.0 s.
            if (idle - (last_probe - last_data) >= kProbeInterval) {
                // No data for a while: is the camera still there?
                last_probe = r.state.elapsed;
                unsigned char status = 0;
                const int rc = ls_ep6stat(&status, kTimeoutMs);
                if (rc != 0) {
                    r.ending = Ending::camera_lost;
                    r.problem = describe("the camera stopped answering during the capture", rc);
                    break;
                }
            }
            if (idle >= o.stall_seconds) {
                r.ending = Ending::stalled;
                char text[96];
                std::snprintf(text, sizeof text, "no data from the camera for %.1f s", idle);
                r.problem = text;
                break;
            }
            progress.update(r.state);
            continue;
        }
        last_data = last_probe = r.state.elapsed;
        r.state.idle = 0;
        r.state.fill = reader.fill();
        r.peak_fill = reader.peak_fill();

        // Capping at the bytes still due keeps lines past the target out of the outputs; the
        // buffer's size also keeps the value within an int.
        const std::uint64_t want = std::min<std::uint64_t>({static_cast<std::uint64_t>(waiting),
                                                            target_bytes - r.state.bytes, buffer.size()});
        const int got = reader.read(buffer.data(), static_cast<int>(want));
        const auto count = static_cast<std::size_t>(std::max(got, 0));
        outputs.take(buffer.data(), count, reader.read_time());
        r.state.bytes += count;
        r.state.lines = r.state.bytes / line_bytes;
        progress.update(r.state);
        if (outputs.all_failed()) {
            r.ending = Ending::outputs_failed;
            break;
        }
    }
    r.state.elapsed = seconds_since(start);
    progress.finish(r.state);
    return r;
}

} // namespace kelvane_tool
