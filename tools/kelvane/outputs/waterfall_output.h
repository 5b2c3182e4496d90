// Waterfall image (PNG): one image row per captured line, one column per pixel.
#pragma once

#include "outputs/output.h"

namespace kelvane_tool {

// A PNG holds at most kPngMaxDimension rows (png_writer.h).
std::unique_ptr<Output> make_waterfall_output(const std::string& path, const OutputOptions& options);

} // namespace kelvane_tool
