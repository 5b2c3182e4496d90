// A settings change asked for over HTTP: the JSON body is checked for syntax, names,
// types and ranges before anything reaches the camera.
#pragma once

#include "ViewTypes.h"
#include "kelvane_limits.h"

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

// The camera's own register widths and mode range, as the library defines them.
constexpr unsigned kAdcMax = KELVANE_ADC_REGISTER_MAX;
constexpr unsigned kModeMax = KELVANE_MODE_MAX;

// Parses body; on success fills change, else problem. The integration time is checked
// against the attached sensor's catalogue limits in camera.
bool parse_settings(const std::string& body, const CameraInfo& camera, SettingsChange& change,
                    SettingsProblem& problem);

} // namespace kelvane_view
