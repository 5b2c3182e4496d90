// Camera settings, applied the one way that `kelvane set`, `kelvane capture` and
// `kelvane view` share: the integration time checked against the sensor's limits, then
// each setting sent in a fixed order, acknowledged by the camera before the next, and
// read back from the camera.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane_tool {

// Every setting the tool changes, in the order apply_settings sends them.
enum class Setting { adc_config, adc_mux, gain, offset, mode, state, integration_time, i2c_freq };

struct SettingsChange {
    std::optional<unsigned> adc_config;
    std::optional<unsigned> adc_mux;
    std::vector<unsigned> gain;    // empty, one value for all channels, or red, green, blue
    std::vector<unsigned> offset;
    std::optional<unsigned> mode;
    std::optional<unsigned> state;
    std::optional<unsigned> integration_time;
    std::optional<unsigned> i2c_freq;
    bool force = false;            // send the integration time without checking the sensor's limits

    bool any() const;
    // The values asked for setting: none when it is left as it is.
    std::vector<unsigned> asked(Setting setting) const;
};

// One register value read from the camera.
struct HeldValue {
    std::string what;     // "red ADC gain", "mode"
    std::string channel;  // "red", "green", "blue"; empty for a register without channels
    int code = 0;      // the read's result: value holds only when it is 0
    unsigned value = 0;
};

// One setting as applied: what was asked, the camera's answer and what it holds afterwards.
struct AppliedSetting {
    Setting setting;
    std::string name;             // "ADC gain"
    std::vector<unsigned> asked;  // one value, or red, green, blue
    int code = 0;                 // the camera's answer to the change: 0 when it took it
    std::vector<HeldValue> held;  // read back after an accepted change (one per channel)
};

// "ADC gain", "integration time", ...
const char* setting_name(Setting setting);

// Throws a UsageError ("COMMAND: --gain and --offset take ...") for a gain or an offset of
// another number of values than one or three.
void check_channel_counts(const SettingsChange& change, const std::string& command);

// Throws a UsageError when change asks for an integration time outside the limits of the
// open camera's sensor, unless forced; apply_settings checks it first.
void check_integration_time(const SettingsChange& change);

// The setting's values as the open camera holds them: one per channel for the gain and the
// offset, else one.
std::vector<HeldValue> read_setting(Setting setting);

// Checks the integration time against the attached sensor's limits unless forced (a
// UsageError before anything is sent), then sends every setting that change asks for to
// the open camera, in the order of Setting, and reads each back once the camera has
// acknowledged it. Stops at the first setting that the camera refuses: that one is the last
// entry, with its code and nothing read back.
std::vector<AppliedSetting> apply_settings(const SettingsChange& change);

// The setting that the camera refused, or null when it took them all.
const AppliedSetting* refused_setting(const std::vector<AppliedSetting>& applied);

// Throws a Failure ("setting the ADC gain<context>: ..." with the explanation of the
// camera's answer) when the camera refused a setting.
void check_applied(const std::vector<AppliedSetting>& applied, const std::string& context = "");

} // namespace kelvane_tool
