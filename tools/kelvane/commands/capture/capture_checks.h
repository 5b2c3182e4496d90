// What `kelvane capture` refuses, or warns about, before anything is opened.
#pragma once

#include "commands/capture/capture_options.h"
#include "outputs/output_registry.h"

#include <vector>

namespace kelvane_tool {

// Throws a UsageError for options that the capture could only find out to be wrong at its
// end (or not at all); warns on stderr about a doubtful transfer length. Returns the format
// of each -o file, in order.
std::vector<const OutputFormat*> check_capture_options(const CaptureOptions& options);

// Throws a UsageError for --lines that, at the line length, are more bytes than a 64-bit
// count holds (checked once the line length is known).
void check_line_bytes(const CaptureOptions& options);

} // namespace kelvane_tool
