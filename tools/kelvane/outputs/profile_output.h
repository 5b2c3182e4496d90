// Profile plot (--profile): the mean of all captured lines against the pixel index, as PNG,
// SVG or PDF after the file name's extension.
#pragma once

#include "outputs/output.h"

namespace kelvane_tool {

// Throws a UsageError unless the profile's name ends in .png, .svg or .pdf.
void check_profile_name(const std::string& path);
std::string profile_name_error(const std::string& path);

std::unique_ptr<Output> make_profile_output(const std::string& path, const OutputOptions& options);

} // namespace kelvane_tool
