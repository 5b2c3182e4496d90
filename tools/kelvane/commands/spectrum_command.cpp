// `kelvane spectrum`: one spectrum from lines taken after the command started, processed
// (dark, nonlinearity, averaging, boxcar, ratio to a reference), with its wavelength axis
// when the camera is calibrated and its peaks; saved as CSV or HDF5, or printed.
#include "camera/errors.h"
#include "camera/exit_codes.h"
#include "camera/open_camera.h"
#include "camera/spectral_camera.h"
#include "commands/commands.h"
#include "commands/processing_options.h"
#include "outputs/spectrum_hdf5.h"

#include "kelvane.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace kelvane_tool {
namespace {

namespace ks = kelvane_spectra;
using nlohmann::json;

struct SpectrumOptions {
    CameraSelection selection;
    // 0 stands for "not given", since the option itself accepts 1 and up; the length really used
    // comes back in SpectralCamera::pixels.
    int pixels = 0;
    ProcessingOptions processing;
    std::string output;
    bool json = false;
};

// JSON has no NaN or infinity, so such a value becomes null instead of being dropped: entry i must
// stay the value of pixel i, in step with the "pixel" and "wavelength_nm" arrays.
json values_json(const std::vector<double>& values)
{
    json out = json::array();
    for (double v : values)
        out.push_back(std::isfinite(v) ? json(v) : json(nullptr));
    return out;
}

// The length is compared first because s.size() - t.size() is unsigned and would wrap for a short
// s. For "a.csv" and ".csv", 5 >= 4 holds and the comparison starts at position 1. Case counts, so
// "a.CSV" does not match, and an empty path matches neither extension.
bool ends_with(const std::string& s, const char* tail)
{
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

void print_peaks(std::FILE* out, const json& peaks)
{
    if (peaks.empty())
        return;
    std::fprintf(out, "peaks\n  %10s %14s %10s %12s\n", "pixel", "wavelength_nm", "fwhm_nm", "height");
    for (const json& p : peaks) {
        std::fprintf(out, "  %10.3f ", p["pixel"].get<double>());
        // A null wavelength means there is no calibration; the width in nm is then not read
        // either, and both columns get a dash of the same width so that the height stays aligned.
        if (p["wavelength_nm"].is_null())
            std::fprintf(out, "%14s %10s ", "-", "-");
        else
            std::fprintf(out, "%14.3f %10.3f ", p["wavelength_nm"].get<double>(), p["fwhm_nm"].get<double>());
        std::fprintf(out, "%12.1f%s\n", p["height"].get<double>(), p["saturated"].get<bool>() ? "  saturated" : "");
    }
}

int run_spectrum(const SpectrumOptions& o)
{
    // Checked before the camera is opened, so that a mistyped file name is refused before any line
    // is taken.
    if (!o.output.empty() && !ends_with(o.output, ".csv") && !ends_with(o.output, ".h5"))
        throw UsageError("spectrum: -o takes FILE.csv or FILE.h5");
    OpenCamera camera(o.selection);
    const SpectralCamera spectral = prepare_spectral_camera(camera, "spectrum", o.pixels, o.processing.camera_file);
    const int pixels = spectral.pixels;
    const Processing processing = make_processing(o.processing, camera.index(), pixels);
    // The chain's constructor rejects inconsistent settings with std::invalid_argument. The lambda
    // turns that into a UsageError, so the command ends with the usage status and not with the
    // general failure status, while chain is still initialized in one step.
    ks::ProcessingChain chain = [&] {
        try {
            return ks::ProcessingChain(processing.chain);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("spectrum: ") + e.what());
        }
    }();
    // process() gets a pointer and a number of lines but no line length, so the lines read here
    // and the chain built above must rest on the same pixels value.
    const auto lines = read_fresh_lines(pixels, o.processing.average, spectral.transfer.length);
    const ks::Spectrum spectrum = chain.process(lines.data(), static_cast<std::size_t>(o.processing.average));
    // Nothing below needs the camera, so it is released before the files are written and the
    // results printed.
    camera.close();

    // The CSV file, the HDF5 file, the JSON and the printed CSV are all made from this one record,
    // so a new field set here reaches whichever of them writes it.
    ks::SpectrumFile saved;
    saved.serial = processing.serial;
    saved.pixels = static_cast<std::size_t>(pixels);
    saved.settings = processing.settings;
    saved.processing = processing.record;
    saved.calibration = processing.calibration;
    saved.time = ks::utc_now();
    saved.values = spectrum.values;
    saved.wavelengths_nm = processing.wavelengths();
    saved.saturated = spectrum.saturated;

    // Without a positive peak count this is an empty array, not null: print_peaks then prints
    // nothing, and the JSON still has its "peaks" key.
    const json peaks = o.processing.peaks > 0 ? spectrum_peaks(spectrum, o.processing.peaks, processing.file)
                                              : json::array();

    // The peaks are no part of the saved record, so the CSV file is written without them; the HDF5
    // writer takes them as an argument of its own. With an empty path both tests fail and nothing
    // is saved.
    if (ends_with(o.output, ".csv")) {
        try {
            saved.write(o.output);
        } catch (const std::runtime_error& e) {
            throw Failure(e.what());
        }
    } else if (ends_with(o.output, ".h5")) {
        write_spectrum_hdf5(o.output, saved, peaks);
    }

    if (o.json) {
        json out = saved.header();
        // An uncalibrated camera gives null here, which a reader can tell from an axis that merely
        // has no entries.
        out["wavelength_nm"] = saved.wavelengths_nm.empty() ? json(nullptr) : values_json(saved.wavelengths_nm);
        json pixel = json::array();
        for (int i = 0; i < pixels; ++i)
            pixel.push_back(i);
        out["pixel"] = pixel;
        out["values"] = values_json(saved.values);
        out["saturated"] = saved.saturated;
        out["peaks"] = peaks;
        if (!o.output.empty())
            out["output"] = o.output;
        std::printf("%s\n", out.dump().c_str());
    } else if (o.output.empty()) {
        // Only the CSV goes to standard output, so that it can be redirected to a file and read
        // back as a dark or reference; the peak table would break that format.
        std::fputs(saved.to_csv().c_str(), stdout);
        print_peaks(stderr, peaks);
    } else {
        std::printf("spectrum of %s: %d lines of %d pixels, %s%s, written to %s\n", saved.serial.c_str(),
                    o.processing.average, pixels, o.processing.quantity.c_str(),
                    saved.wavelengths_nm.empty() ? ", not calibrated" : "", o.output.c_str());
        print_peaks(stdout, peaks);
    }
    return kExitSuccess;
}

} // namespace

Command add_spectrum_command(CLI::App& parent)
{
    // Shared because the parser writes into these fields long after this function has returned,
    // and the returned callback reads them after that.
    auto o = std::make_shared<SpectrumOptions>();
    auto* app = parent.add_subcommand("spectrum", "Take one processed spectrum from fresh lines");
    app->footer(
        "The lines are taken after the command started: what the ring buffer held and the transfer under way "
        "are dropped first. The steps, in order: saturation marked (any line at 65535), dark subtracted per "
        "line, nonlinearity corrected per line (the camera file's polynomial), lines averaged, boxcar "
        "smoothing, then the quantity: counts, or the ratio to the reference (transmittance, reflectance) or "
        "absorbance = -log10(transmittance). With the camera file's calibration the spectrum has a wavelength "
        "axis in nm.\n\n"
        "Without -o and --json the spectrum is printed as CSV with its header (the format -o FILE.csv writes, "
        "and --dark and --reference read), and the peaks go to standard error. Darks and references remember "
        "the serial, line length and settings they were taken with; another measurement refuses them with the "
        "difference named unless --force.");
    add_selection_options(*app, o->selection);
    app->add_option("--pixels", o->pixels, "Samples per line (default: the camera file's)")->check(CLI::Range(1, 1 << 20));
    add_processing_options(*app, o->processing, true);
    app->add_option("-o,--output", o->output, "Save the spectrum: FILE.csv or FILE.h5 (NeXus)");
    app->add_flag("--json", o->json,
                  "Print wavelength_nm (or null), pixel, values, peaks, the settings and the processing as JSON");
    return {app, [o] { return run_spectrum(*o); }};
}

} // namespace kelvane_tool
