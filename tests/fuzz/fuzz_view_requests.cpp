// libFuzzer target for the checks that kelvane view makes on what a client sends. Input: one
// byte that picks the check (and a variant of it), the rest is what the client sent. Besides
// crashes and sanitizer findings (a stack overflow among them) it stops on any broken
// invariant of the checks.
#include "view/JsonBody.h"
#include "view/SettingsRequest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using nlohmann::json;
using namespace kelvane_view;

void require(bool condition)
{
    if (!condition)
        abort();
}

// Levels of arrays and objects in value (its depth is bounded where this is called).
int depth_of(const json& value)
{
    int deepest = 0;
    if (value.is_structured())
        for (const auto& item : value)
            deepest = std::max(deepest, depth_of(item));
    return value.is_structured() ? deepest + 1 : 0;
}

// A body is taken exactly when it is one JSON value, shallow enough, with no zero byte.
void check_json_body(const std::string& input, unsigned char)
{
    const JsonBody body = parse_json_body(input);
    const bool json_text = input.find('\0') == std::string::npos && json::accept(input);
    require(body.ok() == !body.value.is_discarded());
    if (body.ok()) {
        require(json_text);
        require(depth_of(body.value) <= kMaxJsonDepth);
        require(!body.value.dump().empty());  // printing recurses once per level
    } else {
        require(!body.problem.empty());
        require(!json_text || body.problem.find("deep") != std::string::npos);
    }
}

// A change that is taken is within every limit, and only a taken body gives one.
void check_settings(const std::string& input, unsigned char variant)
{
    CameraInfo camera;
    camera.sensor_name = "ILX554B";
    camera.limits_known = (variant & 1) != 0;
    camera.inttime_min = 1053;
    camera.inttime_max = 2100000000;
    SettingsChange change;
    SettingsProblem problem;
    if (!parse_settings(input, camera, change, problem)) {
        require(!problem.reason.empty());
        require(!problem.min || (problem.max && *problem.min <= *problem.max));
        return;
    }
    require(parse_json_body(input).ok());
    require(change.integration_time || change.mode || !change.gains.empty() || !change.offsets.empty());
    require(!change.integration_time ||
            (camera.limits_known && *change.integration_time >= camera.inttime_min &&
             *change.integration_time <= camera.inttime_max));
    require(!change.mode || *change.mode <= kModeMax);
    for (const auto* channels : {&change.gains, &change.offsets}) {
        require(channels->empty() || channels->size() == 1 || channels->size() == 3);
        for (unsigned v : *channels)
            require(v <= kAdcMax);
    }
}

// One entry per check: the input's first byte picks one with its low three bits (a new check
// goes at the end, so that the seeds keep their meaning) and the variant with the others.
using Check = void (*)(const std::string& input, unsigned char variant);
constexpr Check kChecks[] = {check_json_body, check_settings};
constexpr unsigned kCheckCount = sizeof kChecks / sizeof kChecks[0];
static_assert(kCheckCount <= 8, "three bits pick the check");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    kChecks[(data[0] & 7u) % kCheckCount](input, static_cast<unsigned char>(data[0] >> 3));
    return 0;
}
