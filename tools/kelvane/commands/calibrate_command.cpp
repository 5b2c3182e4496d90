// `kelvane calibrate`: the wavelength calibration from a lamp's lines, written into the
// camera file.
#include "camera/errors.h"
#include "camera/exit_codes.h"
#include "camera/open_camera.h"
#include "camera/spectral_camera.h"
#include "commands/commands.h"

#include "LampLines.h"
#include "PeakFinder.h"
#include "ProcessingChain.h"
#include "SpectraJson.h"
#include "SpectrumFile.h"
#include "WavelengthCalibration.h"
#include "kelvane.h"

#include <cstdio>
#include <memory>

namespace kelvane_tool {
namespace {

namespace ks = kelvane_spectra;

// A pixels value of 0 and an empty range or camera_file mean that the option was not given;
// run_calibrate then falls back on the camera file.
struct CalibrateOptions {
    CameraSelection selection;
    int pixels = 0;
    std::string lamp;
    std::string range;
    int order = 3;
    int average = 20;
    double max_rms = 0.1;
    bool dry_run = false;
    std::string camera_file;
};

std::pair<double, double> parse_range(const std::string& text)
{
    double first = 0, last = 0;
    char tail = 0;
    // The %c catches text after the second number: "350:1050" converts two items and passes,
    // "350:1050nm" converts three and is refused, "350" only one. Writing !(x > 0) refuses NaN as
    // well. START may be above END, for an axis that falls along the pixels; only equal ends are
    // refused.
    if (std::sscanf(text.c_str(), "%lf:%lf%c", &first, &last, &tail) != 2 || !(first > 0) || !(last > 0) ||
        first == last)
        throw UsageError("calibrate: --range takes START:END, the rough wavelengths in nm at the first and last pixel");
    return {first, last};
}

// Where the calibration goes: --camera-file, else the file found for the camera, else the
// user's own camera file.
std::string target_path(const CalibrateOptions& o, const std::optional<ks::CameraFile>& file,
                        const std::string& serial)
{
    if (!o.camera_file.empty())
        return o.camera_file;
    if (file)
        return file->path;
    return ks::CameraFile::search_paths(serial).front();
}

// Works in the order lamp, camera, guess, lines, fit, file. The camera file is written only after
// the fit has been accepted and printed, so every refusal before that leaves it as it was.
int run_calibrate(const CalibrateOptions& o)
{
    std::vector<ks::LampLine> lines;
    // Whatever is wrong with the lamp name or its file ends as a usage error before a camera is
    // opened.
    try {
        lines = ks::lamp_lines_named(o.lamp);
    } catch (const std::exception& e) {
        throw UsageError(std::string("calibrate: --lamp: ") + e.what());
    }
    OpenCamera camera(o.selection);
    const char* serial_text = ls_getserialnumber(camera.index());
    // A null serial becomes an empty string, because building a std::string from a null pointer is
    // undefined.
    const std::string serial = serial_text ? serial_text : "";
    // A file that does not exist yet is made by this calibration.
    const SpectralCamera spectral = prepare_spectral_camera(camera, "calibrate", o.pixels, o.camera_file, std::nullopt, true);
    // Refers into spectral, which lives until the function returns.
    const std::optional<ks::CameraFile>& file = spectral.file;
    const int pixels = spectral.pixels;

    ks::CalibrationOptions fit;
    fit.order = o.order;
    fit.max_rms_nm = o.max_rms;
    // The guess given by the user goes before the existing calibration, which is evaluated at the
    // first and last pixel. A repeated calibration therefore needs no --range. With neither, the
    // command ends before a line is read.
    if (!o.range.empty()) {
        std::tie(fit.guess_first_nm, fit.guess_last_nm) = parse_range(o.range);
    } else if (file && file->wavelength) {
        const auto axis = file->wavelength->axis();
        fit.guess_first_nm = axis(0);
        fit.guess_last_nm = axis(pixels - 1);
    } else {
        throw UsageError("calibrate: give --range START:END (the rough wavelengths at the first and last pixel); "
                         "the camera has no calibration to start from");
    }

    ks::ChainOptions chain_options;
    chain_options.pixels = static_cast<std::size_t>(pixels);
    ks::ProcessingChain chain(chain_options);
    const auto data = read_fresh_lines(pixels, o.average, spectral.transfer.length);
    // Nothing below needs the camera: the lines are in memory and the serial number has been
    // copied.
    camera.close();
    // Reduces the lines read to one spectrum, with a saturation flag kept beside the values.
    const ks::Spectrum spectrum = chain.process(data.data(), static_cast<std::size_t>(o.average));
    // find() takes its flags as a vector<bool>, so they are copied into one.
    std::vector<bool> saturated(spectrum.saturated.begin(), spectrum.saturated.end());
    const auto peaks = ks::PeakFinder().find(spectrum.values, &saturated);
    const auto result = ks::WavelengthCalibration::fit(peaks, lines, static_cast<std::size_t>(pixels), fit);

    // Printed before the result is tested, so the user sees how many peaks there were even when
    // the fit is refused.
    std::printf("%zu peaks found in %d lines of %d pixels (%s)\n", peaks.size(), o.average, pixels, serial.c_str());
    // An empty calibration means the fit was turned down, for the reason held in refusal.
    if (!result.calibration) {
        throw Failure("calibration refused: " + result.refusal + "; nothing was written");
    }
    const ks::Calibration& cal = *result.calibration;
    // Names the peaks that took no part in the fit, so a lamp line missing from the table can be
    // explained.
    for (const ks::Peak& p : cal.saturated)
        std::printf("left out: saturated peak at pixel %.2f (lower the integration time)\n", p.pixel);
    std::printf("%10s %14s %12s %12s\n", "pixel", "reference_nm", "fitted_nm", "residual_nm");
    for (const ks::MatchedLine& m : cal.lines)
        std::printf("%10.3f %14.3f %12.3f %12.4f\n", m.pixel, m.reference_nm, m.fitted_nm, m.residual_nm);
    std::printf("order %d fit through %zu lines: RMS %.4f nm, worst %.4f nm; %.3f nm at pixel 0, %.3f nm at pixel %d\n",
                o.order, cal.lines.size(), cal.rms_nm, cal.max_residual_nm, cal.axis(0), cal.axis(pixels - 1),
                pixels - 1);

    // Comes after the whole report, so a dry run shows the same numbers as a real one.
    if (o.dry_run) {
        std::printf("--dry-run: the camera file was not changed\n");
        return kExitSuccess;
    }
    // Starts from the file as it was read, or from an empty one, so that sections this command
    // does not set are carried over.
    ks::CameraFile updated = file.value_or(ks::CameraFile{});
    updated.serial = serial;
    // A pixel count already in the file is kept; only a missing one is filled in.
    if (!updated.pixels)
        updated.pixels = static_cast<std::size_t>(pixels);
    ks::WavelengthSection w;
    w.coefficients = cal.axis.coefficients();
    // Pixels count from 0, so 2048 of them give the range 0 to 2047.
    w.pixel_range = {0, static_cast<double>(pixels - 1)};
    w.rms_nm = cal.rms_nm;
    w.lamp = o.lamp;
    w.date = ks::utc_now();
    // Stores only pixel and reference wavelength; the fitted values and residuals follow from
    // these and the coefficients.
    for (const ks::MatchedLine& m : cal.lines)
        w.lines.push_back({m.pixel, m.reference_nm});
    // Replaces the section as a whole, so no lamp name or line of an earlier calibration stays
    // behind.
    updated.wavelength = w;
    const std::string target = target_path(o, file, serial);
    // The fit has been printed by now, so a failed write loses the file but not the numbers.
    try {
        updated.write(target);
    } catch (const std::runtime_error& e) {
        throw Failure(e.what());
    }
    std::printf("calibration written to %s\n", target.c_str());
    return kExitSuccess;
}

} // namespace

// The parser writes into the options after this function has returned, so the returned action
// shares ownership of them until run_calibrate reads them.
Command add_calibrate_command(CLI::App& parent)
{
    auto o = std::make_shared<CalibrateOptions>();
    auto* app = parent.add_subcommand("calibrate", "Calibrate the wavelength axis from a lamp's emission lines");
    app->footer(
        "Averages lines of the lamp, finds its emission peaks to a fraction of a pixel, matches them to the lamp's "
        "reference lines (air wavelengths in nm) and fits the pixel-to-wavelength polynomial. --range is a rough "
        "guess of the wavelengths at the first and last pixel (up to 10 % of the span off at either end); "
        "without it the camera file's calibration is the guess. Saturated peaks are left out and named. Too few "
        "lines, no match or an RMS above --max-rms refuse the calibration and write nothing.\n\n"
        "The calibration is written into --camera-file, else the camera file found for the camera, else "
        "$XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json (~/.config when unset).");
    add_selection_options(*app, o->selection);
    app->add_option("--lamp", o->lamp, "hg, ar, ne, hg-ar, or a file of lines (WAVELENGTH_NM [INTENSITY] per row)")
        ->required();
    app->add_option("--range", o->range, "START:END, rough wavelengths (nm) at the first and last pixel");
    // Checked while parsing, so run_calibrate uses the order and the number of lines without
    // testing them again.
    app->add_option("--order", o->order, "Order of the polynomial")->check(CLI::Range(1, 5));
    app->add_option("--average", o->average, "Lines averaged")->check(CLI::Range(1, 100000));
    app->add_option("--max-rms", o->max_rms, "Refuse a fit whose RMS residual (nm) is above this")
        ->check(CLI::PositiveNumber);
    app->add_option("--pixels", o->pixels, "Samples per line (default: the camera file's)")->check(CLI::Range(1, 1 << 20));
    app->add_option("--camera-file", o->camera_file, "The camera file to read and write");
    app->add_flag("--dry-run", o->dry_run, "Show the fit; write nothing");
    return {app, [o] { return run_calibrate(*o); }};
}

} // namespace kelvane_tool
