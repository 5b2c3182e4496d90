// Raw output: the bytes exactly as the camera sent them, with a JSON sidecar.
#pragma once

#include "outputs/output.h"

namespace kelvane_tool {

std::unique_ptr<Output> make_raw_output(const std::string& path, const OutputOptions& options);

} // namespace kelvane_tool
