// Camera settings that `kelvane capture` applies after opening the camera and before it
// records: integration time, ADC gains and offsets, mode.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvane_tool {

struct CaptureSettings {
    std::optional<unsigned int> inttime;
    std::vector<unsigned> gain;    // one value for all channels, or red, green, blue
    std::vector<unsigned> offset;
    std::optional<unsigned> mode;
    unsigned settle_lines = 1;     // lines dropped beyond what was stored or under way
    bool force = false;            // send inttime without checking the sensor's limits

    bool any() const { return inttime || !gain.empty() || !offset.empty() || mode; }
};

void add_capture_settings_options(CLI::App& command, CaptureSettings& settings);

// Throws a UsageError for a gain or offset list of another length than one or three.
void check_capture_settings(const CaptureSettings& settings);

// Checks the integration time against the sensor's limits (unless forced; a UsageError before
// anything is sent), then sends the settings to the open camera, in the order gains, offsets,
// mode, integration time; each call returns once the camera has acknowledged it. Throws a
// Failure naming the setting that the camera refused. Returns what was set, e.g.
// "integration time 20000".
std::string apply_capture_settings(const CaptureSettings& settings);

} // namespace kelvane_tool
