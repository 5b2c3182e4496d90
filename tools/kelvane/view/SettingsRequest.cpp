/*
 * Turns the text of a settings request into a SettingsChange, or into the reason it is refused.
 * The body is parsed first, then its members are taken one by one through the integer check, which
 * gains and offsets reach by way of the channel check. The first member that fails ends the work,
 * and members read before it may already be stored, so change is to be used only when the result
 * is true.
 */
#include "SettingsRequest.h"

#include "JsonBody.h"

namespace kelvane_view {
namespace {

using nlohmann::json;

// An integer in min..max (JSON booleans and fractions are not integers).
bool read_integer(const json& value, const std::string& field, std::uint64_t min, std::uint64_t max,
                  std::uint64_t& out, SettingsProblem& problem)
{
    problem.field = field;
    if (!value.is_number_integer()) {
        problem.reason = field + " must be an integer";
        return false;
    }
    // The sign is looked at only for values stored as signed, because an unsigned one above the
    // range of int64_t would turn negative here. A negative value never reaches the uint64_t read,
    // where -1 would become 18446744073709551615.
    const bool negative = value.is_number_unsigned() ? false : value.get<std::int64_t>() < 0;
    const std::uint64_t v = negative ? 0 : value.get<std::uint64_t>();
    if (negative || v < min || v > max) {
        problem.reason = field + " is outside " + std::to_string(min) + " to " + std::to_string(max);
        problem.min = min;
        problem.max = max;
        return false;
    }
    out = v;
    return true;
}

// One value for all three channels, or a list of three.
bool read_channels(const json& value, const std::string& field, std::vector<unsigned>& out,
                   SettingsProblem& problem)
{
    // A list of one counts as a single value, so [5] gives the same as 5; an empty list has count
    // 0 and is refused.
    const std::size_t count = value.is_array() ? value.size() : 1;
    if (count != 1 && count != 3) {
        problem.field = field;
        problem.reason = field + " takes one value or three (red, green, blue)";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        if (!read_integer(value.is_array() ? value[i] : value, field, 0, kAdcMax, v, problem))
            return false;
        out.push_back(static_cast<unsigned>(v));
    }
    return true;
}

} // namespace

bool parse_settings(const std::string& body, const CameraInfo& camera, SettingsChange& change,
                    SettingsProblem& problem)
{
    const JsonBody parsed = parse_json_body(body);
    if (!parsed.ok()) {
        problem.reason = parsed.problem;
        return false;
    }
    const json& doc = parsed.value;
    if (!doc.is_object() || doc.empty()) {
        problem.reason = "the body must be a JSON object with any of integration_time, gains, offsets, mode";
        return false;
    }
    for (const auto& [name, value] : doc.items()) {
        std::uint64_t v = 0;
        if (name == "integration_time") {
            // Without catalogue limits there is no range to check against, so the change is
            // refused rather than passed on unchecked.
            if (!camera.limits_known) {
                problem.field = name;
                problem.reason = "the integration-time limits of sensor type " + std::to_string(camera.sensor_type) +
                                 " are not in the catalogue";
                return false;
            }
            if (!read_integer(value, name, camera.inttime_min, camera.inttime_max, v, problem)) {
                // Only a range failure sets min, so a value of the wrong type gets no remark about
                // limits.
                if (problem.min)
                    problem.reason += " (the limits of sensor " + camera.sensor_name + ")";
                return false;
            }
            change.integration_time = static_cast<unsigned>(v);
        } else if (name == "mode") {
            if (!read_integer(value, name, 0, kModeMax, v, problem))
                return false;
            change.mode = static_cast<unsigned>(v);
        } else if (name == "gains") {
            if (!read_channels(value, name, change.gains, problem))
                return false;
        } else if (name == "offsets") {
            if (!read_channels(value, name, change.offsets, problem))
                return false;
        } else {
            problem.field = name;
            problem.reason = "unknown setting \"" + name + "\" (known: integration_time, gains, offsets, mode)";
            return false;
        }
    }
    return true;
}

} // namespace kelvane_view
