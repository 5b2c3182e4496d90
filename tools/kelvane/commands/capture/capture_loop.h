// The capture itself: the lines from before the settings dropped, then the stream read
// into the outputs until the planned end, a stop signal, a lost camera, a stall or the
// failure of every output.
#pragma once

#include "camera/stream_reader.h"
#include "commands/capture/capture_options.h"
#include "commands/capture/progress.h"
#include "outputs/output_set.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane_tool {

enum class Ending { complete, interrupted, terminated, camera_lost, stalled, outputs_failed };

struct CaptureResult {
    Ending ending = Ending::complete;
    std::string problem;  // what went wrong, for camera_lost and stalled
    ProgressState state;
    int library_fps = 0;
    double peak_fill = 0;
    std::uint64_t dropped_lines = 0;  // after the settings, before recording
};

// After the settings: drops every line that the camera may have begun before the last
// setting was acknowledged (stale_lines.h, with settle_lines to settle). Returns the number
// of lines dropped, or nothing when a stop was requested first. Throws a Failure when the
// camera sends nothing.
std::optional<std::uint64_t> drop_lines_before_settings(const CaptureOptions& options);

// Reads the stream into the outputs: reader -> line assembler -> outputs. Runs while a
// StopSignals lives.
CaptureResult run_capture_loop(const CaptureOptions& options, StreamReader& reader, OutputSet& outputs);

} // namespace kelvane_tool
