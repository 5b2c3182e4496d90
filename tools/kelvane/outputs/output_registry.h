// The formats that `kelvane capture -o` writes: one row each in output_registry.cpp, with
// its name (--format), the file name extensions that choose it, what it holds (for the
// help) and its factory. A new format is its own file pair and one row there.
#pragma once

#include "outputs/output.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane_tool {

struct OutputFormat {
    const char* name;                     // as --format takes it, and in the summary
    const char* what;                     // in messages: "PNG waterfall"
    std::vector<const char*> extensions;  // lower case, without the dot; the first one is shown in messages
    const char* holds;                    // for the help: "raw bytes"
    OutputFactory make;
    std::uint64_t max_lines = 0;          // the most lines a file can hold; 0: no limit
    bool begin_writes = false;            // begin() writes the file's structure, not only empties it
};

// Every format, in the order of the help.
const std::vector<OutputFormat>& output_formats();

// The format named as --format takes it; null for another name.
const OutputFormat* find_output_format(const std::string& name);

// The format of a -o target by its extension ("-", standard output, is raw); throws a
// UsageError for any other extension.
const OutputFormat& format_of_path(const std::string& path);

// Names for --format: "raw", "csv", ...
std::vector<std::string> output_format_names();

// For the help: ".raw/.bin/.dat raw bytes, .csv one row per line, ..."
std::string output_formats_help();

} // namespace kelvane_tool
