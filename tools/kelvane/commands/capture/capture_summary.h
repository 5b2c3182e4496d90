// How a capture ended: the summary (text or JSON) and the exit status.
#pragma once

#include "commands/capture/capture_loop.h"
#include "commands/capture/capture_options.h"
#include "outputs/output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace kelvane_tool {

// "complete", "interrupted", "terminated", "camera lost", "no data", "every output failed":
// the summary's and the HDF5 file's end reason.
const char* ending_name(Ending ending);

void print_summary(std::FILE* out, const CaptureOptions& options, const CaptureResult& result,
                   const std::vector<OutputResult>& files, const nlohmann::ordered_json& metadata);

// Says how the capture ended, on stderr, and gives the exit status: a failed output makes
// it kExitFailure whatever else happened.
int capture_exit_status(const CaptureResult& result, const std::vector<OutputResult>& files);

} // namespace kelvane_tool
