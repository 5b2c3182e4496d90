// `kelvane info`: everything the library can tell about one camera.
#include "camera/exit_codes.h"
#include "camera/metadata.h"
#include "camera/open_camera.h"
#include "commands/commands.h"

#include <cstdio>
#include <memory>

namespace kelvane_tool {
namespace {

struct InfoOptions {
    CameraSelection selection;
    bool json = false;
};

int run_info(const InfoOptions& options)
{
    OpenCamera camera(options.selection);
    const Report report = read_camera_report(camera.index());
    camera.close();

    if (options.json)
        std::printf("%s\n", report.json().dump(2).c_str());
    else
        std::printf("%s", report.text().c_str());
    return kExitSuccess;
}

} // namespace

Command add_info_command(CLI::App& parent)
{
    auto options = std::make_shared<InfoOptions>();
    auto* app = parent.add_subcommand("info", "Show everything the library can tell about one camera");
    add_selection_options(*app, options->selection);
    app->add_flag("--json", options->json, "Print the report as JSON");
    return {app, [options] { return run_info(*options); }};
}

} // namespace kelvane_tool
