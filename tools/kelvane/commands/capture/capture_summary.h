// How a capture ended: the summary (text or JSON) and the exit status.
#pragma once

#include "commands/capture/capture_loop.h"
#include "commands/capture/capture_options.h"
#include "outputs/output.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace kelvane_tool {

void print_summary(std::FILE* out, const CaptureOptions& options, const CaptureResult& result,
                   const std::vector<OutputResult>& files, const nlohmann::ordered_json& metadata);

// Says how the capture ended, on stderr, and gives the exit status: a failed output makes
// it kExitFailure whatever else happened.
int capture_exit_status(const CaptureResult& result, const std::vector<OutputResult>& files);

} // namespace kelvane_tool
