// `kelvane list`: every attached camera with its serial number, names and MCU1 version.
#include "camera/camera_access.h"
#include "camera/exit_codes.h"
#include "camera/format.h"
#include "commands/commands.h"
#include "kelvane.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

namespace kelvane_tool {
namespace {

struct ListOptions {
    bool json = false;
};

// Collects the cameras into one JSON array first and prints either that array or a table made from
// it, so both formats show the same values. Finding no camera is not an error: the exit status is
// still success.
int run_list(const ListOptions& options)
{
    const int count = ls_enumdevices();
    // Made an array explicitly so that no cameras print as [] and not as null.
    nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        cameras.push_back({{"index", i},
                           {"serial", ls_getserialnumber(i)},
                           {"vendor", ls_getvendorname(i)},
                           {"product", ls_getproductname(i)},
                           {"mcu1_version", ls_getmcu1version(i)}});
    }
    // A camera that the library cannot open is not listed; sysfs still shows it.
    const std::string unlisted = unlisted_explanation(count, attached_cameras());
    // The note about unlisted cameras goes to stderr here, which keeps stdout parseable as JSON;
    // the table prints it on stdout.
    if (options.json) {
        std::printf("%s\n", cameras.dump(2).c_str());
        if (!unlisted.empty())
            std::fprintf(stderr, "kelvane: not every attached camera is listed%s\n", unlisted.c_str());
        return kExitSuccess;
    }
    // With a count of zero, the wording separates nothing attached from something attached that
    // the library did not list.
    if (count == 0) {
        std::printf("%s%s\n", unlisted.empty() ? "no camera attached" : "no camera listed", unlisted.c_str());
        return kExitSuccess;
    }
    // The widths must match those of the row format below.
    std::printf("%-5s %-16s %-20s %-24s %s\n", "INDEX", "SERIAL", "VENDOR", "PRODUCT", "MCU1");
    for (const auto& c : cameras) {
        std::printf("%-5d %-16s %-20s %-24s %s\n", c["index"].get<int>(),
                    c["serial"].get<std::string>().c_str(), c["vendor"].get<std::string>().c_str(),
                    c["product"].get<std::string>().c_str(),
                    hex(c["mcu1_version"].get<unsigned>()).c_str());
    }
    if (!unlisted.empty())
        std::printf("not every attached camera is listed%s\n", unlisted.c_str());
    return kExitSuccess;
}

} // namespace

Command add_list_command(CLI::App& parent)
{
    // Shared with the returned function because the flag is filled in during parsing, after this
    // call has ended.
    auto options = std::make_shared<ListOptions>();
    auto* app = parent.add_subcommand("list", "List the attached cameras");
    app->add_flag("--json", options->json, "Print the list as JSON");
    return {app, [options] { return run_list(*options); }};
}

} // namespace kelvane_tool
