// The options of `kelvane capture`, as the command line gives them.
#pragma once

#include "camera/camera_settings.h"
#include "camera/open_camera.h"
#include "camera/transfer_length.h"
#include "commands/processing_options.h"
#include "kelvane_config.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane_tool {

struct CaptureOptions {
    CameraSelection selection;
    std::optional<std::uint64_t> lines;
    std::optional<double> seconds;
    int pixels = 0;  // 0: the camera file's (pixels_before_open)
    std::vector<std::string> outputs;
    std::optional<std::string> format;
    std::optional<std::string> profile;
    int fifo_size = KELVANE_DEFAULT_FIFO_SIZE;  // the library's defaults
    int packet_length = 0;    // 0: chosen from the camera's line rate (transfer_length.h)
    TransferLength transfer;  // the stream's, once the camera is open
    double stall_seconds = 5;
    std::string progress = "auto";
    bool json = false;
    bool compress = false;
    double flush_seconds = 1;  // HDF5: seconds between flushes; 0: at the end only
    int png_depth = 8;
    SettingsChange settings;   // integration time, gains, offsets, mode
    unsigned settle_lines = 1; // lines dropped beyond what was stored or under way
    // Processed spectra written beside the lines (HDF5 only); --force also covers darks
    // and references taken under other conditions.
    ProcessingOptions processing;

    std::uint64_t line_bytes() const { return 2 * static_cast<std::uint64_t>(pixels); }
    // -o - writes the raw bytes to standard output.
    bool writes_stdout() const;
};

// Registers every option of the capture, its help and its footer on app.
void add_capture_options(CLI::App& app, CaptureOptions& options);

} // namespace kelvane_tool
