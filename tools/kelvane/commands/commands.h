// The subcommands of `kelvane`. Each add_*_command registers its options on the parent
// and returns the function that runs it once the command line has been parsed.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace kelvane_tool {

struct Command {
    CLI::App* app;
    std::function<int()> run;  // exit status
};

Command add_list_command(CLI::App& parent);
Command add_info_command(CLI::App& parent);
Command add_set_command(CLI::App& parent);
Command add_capture_command(CLI::App& parent);
Command add_view_command(CLI::App& parent);
Command add_spectrum_command(CLI::App& parent);
Command add_calibrate_command(CLI::App& parent);

} // namespace kelvane_tool
