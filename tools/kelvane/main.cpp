// kelvane: list, inspect, configure and read USB line-scan cameras through libkelvane.
#include "camera/errors.h"
#include "camera/exit_codes.h"
#include "commands/commands.h"
#include "kelvane.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

using kelvane_tool::kExitFailure;
using kelvane_tool::kExitUsage;

std::string library_version()
{
    const int v = ls_libversion();
    return "libkelvane " + std::to_string(v >> 8) + "." + std::to_string(v & 0xff);
}

// A command's report on standard output (a listing, a summary) is lost when standard
// output cannot take it, e.g. a file on a full disk; buffered, that shows only when it is
// flushed. A command that succeeded but whose report was lost fails.
int with_stdout_flushed(int status)
{
    errno = 0;
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int error = errno;
    if (!lost || status != 0)
        return status;
    std::fprintf(stderr, "kelvane: writing standard output failed%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return kExitFailure;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kelvane_tool;
    // A report (the help too) stays whole in the buffer until with_stdout_flushed, so that a
    // standard output that cannot take it fails there, with the system's reason.
    static char report_buffer[1 << 16];
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, report_buffer, _IOFBF, sizeof report_buffer);
    CLI::App app{"kelvane: list, inspect, configure and read USB line-scan cameras", "kelvane"};
    app.set_version_flag("--version", library_version());
    app.require_subcommand(1);
    std::vector<Command> commands = {add_list_command(app), add_info_command(app),
                                     add_set_command(app), add_capture_command(app),
                                     add_view_command(app), add_spectrum_command(app),
                                     add_calibrate_command(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return with_stdout_flushed(app.exit(e));  // help and version are reports too
    } catch (const CLI::CallForAllHelp& e) {
        return with_stdout_flushed(app.exit(e));
    } catch (const CLI::CallForVersion&) {
        // Through stdio, unflushed until the check: so a lost version line fails with its reason.
        std::printf("%s\n", library_version().c_str());
        return with_stdout_flushed(0);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    try {
        for (const auto& command : commands)
            if (command.app->parsed())
                return with_stdout_flushed(command.run());
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kelvane: %s\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane: %s\n", e.what());
        return kExitFailure;
    }
    return kExitUsage;
}
