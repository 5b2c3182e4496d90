// CSV output: a header row naming the pixels, then one line of the camera per row, with a
// JSON sidecar.
#pragma once

#include "outputs/output.h"

namespace kelvane_tool {

std::unique_ptr<Output> make_csv_output(const std::string& path, const OutputOptions& options);

} // namespace kelvane_tool
