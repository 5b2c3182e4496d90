// `kelvane capture`: read line data for a number of lines or seconds into the outputs that
// -o and --profile name (raw, CSV, PNG waterfall, HDF5, profile plot), with progress on
// stderr and a summary at the end. The parts: capture_options (the command line),
// capture_checks (what is refused before anything is opened), capture_loop (the capture),
// capture_summary (the summary and the exit status); this file runs them in order and
// keeps the outputs' and the camera's lifecycle.
#include "camera/camera_settings.h"
#include "camera/errors.h"
#include "camera/exit_codes.h"
#include "camera/metadata.h"
#include "camera/open_camera.h"
#include "camera/spectral_camera.h"
#include "camera/stop_signals.h"
#include "camera/stream_reader.h"
#include "commands/capture/capture_checks.h"
#include "commands/capture/capture_loop.h"
#include "commands/capture/capture_options.h"
#include "commands/capture/capture_summary.h"
#include "commands/commands.h"
#include "commands/processing_options.h"
#include "kelvane.h"
#include "outputs/output_set.h"
#include "outputs/profile_output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <sys/stat.h>

namespace kelvane_tool {
namespace {

// Opens every output (without emptying an existing file) before the camera.
OutputSet open_outputs(const CaptureOptions& o, const std::vector<const OutputFormat*>& formats)
{
    OutputSet outputs(o.pixels);
    OutputOptions options;
    options.pixels = o.pixels;
    options.compress = o.compress;
    options.flush_seconds = o.flush_seconds;
    options.png_depth = o.png_depth;
    for (std::size_t i = 0; i < o.outputs.size(); ++i)
        outputs.add(formats[i]->make(o.outputs[i], options));
    if (o.profile)
        outputs.add(make_profile_output(*o.profile, options));
    return outputs;
}

// The targets that exist before the capture opens them.
std::set<std::string> existing_targets(const CaptureOptions& o)
{
    std::set<std::string> existing;
    auto note = [&existing](const std::string& path) {
        struct stat st {};
        if (path != "-" && ::lstat(path.c_str(), &st) == 0)
            existing.insert(path);
    };
    std::for_each(o.outputs.begin(), o.outputs.end(), note);
    if (o.profile)
        note(*o.profile);
    return existing;
}

// Until released, cancels every output when the start fails: the files the capture
// created are removed, those that existed stay.
class CancelOnFailure {
public:
    explicit CancelOnFailure(OutputSet& outputs) : outputs_(outputs) {}
    CancelOnFailure(const CancelOnFailure&) = delete;
    CancelOnFailure& operator=(const CancelOnFailure&) = delete;
    ~CancelOnFailure()
    {
        if (armed_)
            outputs_.cancel();
    }
    void release() { armed_ = false; }

private:
    OutputSet& outputs_;
    bool armed_ = true;
};

// What the camera reports about itself and how the capture was set up, read once the camera
// is open and before the first line is taken.
nlohmann::ordered_json capture_metadata(const CaptureOptions& o, int index, const std::string& start_time,
                                        StreamReader& reader)
{
    Report report = read_camera_report(index, [&reader] { reader.take_early(); });
    report.section("capture");
    report.add("pixels", static_cast<unsigned>(o.pixels));
    report.add("packet_length", static_cast<unsigned>(o.transfer.length));
    report.add_text("packet_length_choice", o.transfer.describe());
    report.add("ring_buffer_size", static_cast<unsigned>(o.fifo_size));
    if (o.lines)
        report.add("lines_requested", *o.lines, std::to_string(*o.lines));
    if (o.seconds)
        report.add("seconds_requested", *o.seconds, std::to_string(*o.seconds));
    report.add_text("start_time", start_time);
    report.add_text("library_version", library_version_text());
    report.add_text("tool_version", tool_version());
    return report.json();
}

// "integration time 20000", "ADC gain 5 on all channels", "... (the camera holds 3)"
std::string applied_text(const AppliedSetting& a)
{
    std::string text = a.name + " ";
    if (a.asked.size() == 1)
        text += std::to_string(a.asked[0]) + (a.held.size() > 1 ? " on all channels" : "");
    for (std::size_t c = 0; a.asked.size() > 1 && c < a.asked.size(); ++c)
        text += (c ? ", " : "") + a.held[c].channel + " " + std::to_string(a.asked[c]);
    std::string held;
    for (std::size_t c = 0; c < a.held.size(); ++c) {
        const unsigned asked = a.asked.size() == 1 ? a.asked[0] : a.asked[c];
        if (a.held[c].code == 0 && a.held[c].value != asked)
            held += (held.empty() ? "" : ", ") + a.held[c].what + " " + std::to_string(a.held[c].value);
        else if (a.held[c].code != 0)
            std::fprintf(stderr, "kelvane: warning: %s\n",
                         describe("reading back the " + a.held[c].what, a.held[c].code).c_str());
    }
    return held.empty() ? text : text + " (the camera holds " + held + ")";
}

// Applies the settings and drops the lines from before them; returns how many lines were
// dropped, or nothing when a stop was requested first.
std::optional<std::uint64_t> apply_capture_settings(const CaptureOptions& o)
{
    const auto applied = apply_settings(o.settings);
    check_applied(applied, " before the capture");
    std::string done;
    for (const auto& a : applied)
        done += (done.empty() ? "" : ", ") + applied_text(a);
    const auto dropped = drop_lines_before_settings(o);
    if (dropped)
        std::fprintf(stderr, "kelvane: %s set; %llu lines from before were dropped\n", done.c_str(),
                     static_cast<unsigned long long>(*dropped));
    return dropped;
}

// With processing options: the chain for the open camera (its camera file, the settings in
// place, the dark and reference checked against them), given to the outputs before they begin.
void plan_spectra(const CaptureOptions& o, int index, OutputSet& outputs)
{
    if (!o.processing.any())
        return;
    const SpectraSetup setup = spectra_setup(make_processing(o.processing, index, o.pixels), o.processing);
    try {
        outputs.process_spectra(setup);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("capture: ") + e.what());
    }
}

int run_capture(CaptureOptions o)
{
    const auto formats = check_capture_options(o);
    o.processing.force = o.settings.force;
    if (o.pixels == 0) {
        o.pixels = pixels_before_open(o.selection, 0, o.processing.camera_file, "capture");
        check_line_bytes(o);
    }
    // A reader that goes away shows as a write error of standard output, not as SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (o.outputs.empty() && !o.profile)
        std::fprintf(stderr, "kelvane: no output file given; the data is counted and dropped\n");

    // Every output is opened before the camera, and no existing file is emptied before all
    // of them are open: a target that cannot be created leaves the others as they were.
    const auto existing = existing_targets(o);
    OutputSet outputs = open_outputs(o, formats);
    CancelOnFailure cancel(outputs);
    o.transfer = transfer_length_before_open(o.packet_length, o.settings.integration_time.value_or(0),
                                             static_cast<int>(o.line_bytes()));
    ls_initialize(o.fifo_size, o.transfer.length);
    OpenCamera camera(o.selection);
    o.transfer = prepare_spectral_camera(camera, "capture", o.pixels, o.processing.camera_file, o.transfer).transfer;

    CaptureResult result;
    std::string start_time;
    nlohmann::ordered_json metadata;
    {
        StopSignals stop_signals;
        std::uint64_t dropped = 0;
        if (o.settings.any()) {
            const auto settled = apply_capture_settings(o);
            if (!settled) {
                std::fprintf(stderr, "kelvane: interrupted before recording; no file was changed\n");
                return StopSignals::caught() == SIGTERM ? kExitTerminated : kExitInterrupted;
            }
            dropped = *settled;
        }
        plan_spectra(o, camera.index(), outputs);
        // Recording starts here: the lines from now on were begun with the settings in place.
        start_time = utc_timestamp_now();
        outputs.begin(existing);
        StreamReader reader(o.fifo_size);
        metadata = capture_metadata(o, camera.index(), start_time, reader);
        cancel.release();
        outputs.take_metadata(metadata);
        result = run_capture_loop(o, reader, outputs);
        result.dropped_lines = dropped;
    }
    const int closed = camera.close();
    if (closed != 0 && result.ending != Ending::camera_lost)
        std::fprintf(stderr, "kelvane: %s\n", describe("closing the camera", closed).c_str());

    const std::vector<OutputResult> files = outputs.finish(ending_name(result.ending));
    // With the data on standard output, the summary goes to stderr with the progress.
    print_summary(o.writes_stdout() ? stderr : stdout, o, result, files, metadata);
    return capture_exit_status(result, files);
}

} // namespace

Command add_capture_command(CLI::App& parent)
{
    auto o = std::make_shared<CaptureOptions>();
    auto* app = parent.add_subcommand("capture", "Read line data into files");
    add_capture_options(*app, *o);
    return {app, [o] { return run_capture(*o); }};
}

} // namespace kelvane_tool
