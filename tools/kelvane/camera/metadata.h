// What the library can tell about the open camera, read once into a report: the listing,
// the sensor head's record, the sensor catalogue, the ADC registers and CPU2's registers.
// `kelvane info` prints it; `kelvane capture` stores it beside the line data.
#pragma once

#include "camera/report.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace kelvane_tool {

// Sections camera, sensor, catalogue (when the sensor type could be read), adc and cpu2.
// A value whose read failed is kept as its error. between_requests, when given, runs after
// every request to the camera: a capture empties the ring buffer there, so that the stream,
// already running, does not fill it while the values are read.
Report read_camera_report(int index, const std::function<void()>& between_requests = {});

// "2026-01-02T03:04:05.678Z": now, in UTC.
std::string utc_timestamp_now();

// The tool's own version, "1.3.0".
const char* tool_version();

// "1.3": the library's version (ls_libversion's high and low byte).
std::string library_version_text();

// The report's JSON flattened to one level, keys joined with '.': {"cpu2": {"mode": 1}}
// gives {"cpu2.mode": 1}; null values (failed reads) are left out, their messages stay
// under "errors.<section>.<key>".
nlohmann::ordered_json flatten(const nlohmann::ordered_json& metadata);

} // namespace kelvane_tool
