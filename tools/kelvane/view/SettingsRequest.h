// A settings change asked for over HTTP: the JSON body is checked for syntax, names,
// types and ranges before anything reaches the camera.
#pragma once

#include "ViewTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane_view {

struct SettingsChange {
    std::optional<unsigned> integration_time;
    std::vector<unsigned> gains;    // empty, one value for all channels, or red, green, blue
    std::vector<unsigned> offsets;
    std::optional<unsigned> mode;
};

// Why a body was refused; field and the range are set where they apply.
struct SettingsProblem {
    std::string reason;
    std::string field;
    std::optional<std::uint64_t> min;
    std::optional<std::uint64_t> max;
};

constexpr unsigned kAdcMax = 0x1FF;  // ADC registers are 9 bits wide
constexpr unsigned kModeMax = 3;

// Parses body; on success fills change, else problem. The integration time is checked
// against the attached sensor's catalogue limits in camera.
bool parse_settings(const std::string& body, const CameraInfo& camera, SettingsChange& change,
                    SettingsProblem& problem);

} // namespace kelvane_view
