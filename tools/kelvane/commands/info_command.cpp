// `kelvane info`: everything the library can tell about one camera.
#include "camera/exit_codes.h"
#include "camera/metadata.h"
#include "camera/open_camera.h"
#include "camera/spectral_camera.h"
#include "commands/commands.h"

#include <cstdio>
#include <memory>

namespace kelvane_tool {
namespace {

struct InfoOptions {
    CameraSelection selection;
    std::string camera_file;
    bool json = false;
};

// The camera file's section of the text report.
std::string camera_file_text(const std::optional<kelvane_spectra::CameraFile>& file)
{
    // Labels are padded so that values start in one column, 20 characters after the indent; the
    // fixed labels have their spaces written out to match.
    std::string text = "camera file\n";
    if (!file)
        return text + "  path                none found\n";
    const nlohmann::json j = nlohmann::json::parse(file->to_json());
    text += "  path                " + file->path + "\n";
    for (const auto& item : j.items()) {
        // The wavelength object gets one row for each chosen key instead of one long dump, and its
        // matched lines are only counted.
        if (item.key() == "wavelength") {
            // The prefix "wavelength." takes 11 characters: "lamp" makes 15 and gets 5 spaces,
            // while "coefficients" makes 23, is capped at 19 and still gets one.
            for (const char* key : {"coefficients", "rms_nm", "lamp", "date", "pixel_range"})
                if (item.value().contains(key))
                    text += "  wavelength." + std::string(key) + std::string(20 - std::min<std::size_t>(19, 11 + std::string(key).size()), ' ') +
                            item.value()[key].dump() + "\n";
            text += "  wavelength.lines    " + std::to_string(item.value()["lines"].size()) + " lines matched\n";
        } else {
            text += "  " + item.key() + std::string(20 - std::min<std::size_t>(18, item.key().size()), ' ') +
                    item.value().dump() + "\n";
        }
    }
    return text;
}

int run_info(const InfoOptions& options)
{
    // Everything that needs the camera is read before close; the printing below works from report
    // and file alone.
    OpenCamera camera(options.selection);
    const Report report = read_camera_report(camera.index());
    const auto file = camera_file_for(camera.index(), options.camera_file);
    camera.close();

    if (options.json) {
        nlohmann::ordered_json out = report.json();
        // The camera_file key is present either way, null when no file was found, so a reader of
        // the JSON can rely on it.
        if (file) {
            out["camera_file"] = nlohmann::ordered_json::parse(file->to_json());
            out["camera_file"]["path"] = file->path;
        } else {
            out["camera_file"] = nullptr;
        }
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::printf("%s%s", report.text().c_str(), camera_file_text(file).c_str());
    }
    return kExitSuccess;
}

} // namespace

Command add_info_command(CLI::App& parent)
{
    // The parser writes into these options after this function has returned, so they live on the
    // heap and the returned function shares their ownership.
    auto options = std::make_shared<InfoOptions>();
    auto* app = parent.add_subcommand("info", "Show everything the library can tell about one camera");
    add_selection_options(*app, options->selection);
    app->add_option("--camera-file", options->camera_file,
                    "The camera file to show instead of the one looked up by serial");
    app->add_flag("--json", options->json, "Print the report as JSON");
    return {app, [options] { return run_info(*options); }};
}

} // namespace kelvane_tool
