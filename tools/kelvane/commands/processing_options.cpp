/*
 * Turns the shared processing options into the chain that spectra are computed with.
 * add_processing_options binds the command line to a ProcessingOptions; make_processing then
 * combines it with the camera's serial, settings and camera file, and refuses combinations that
 * cannot work. The result holds both the chain and a JSON record of how it was made. spectra_setup
 * finally repacks that result, with the average and peak count from the options, for a capture's
 * outputs.
 */
#include "commands/processing_options.h"

#include "camera/errors.h"
#include "camera/spectral_camera.h"
#include "kelvane.h"


namespace kelvane_tool {

using nlohmann::json;
namespace ks = kelvane_spectra;

bool ProcessingOptions::any() const
{
    // True as soon as one option differs from its do-nothing default. force and camera_file do not
    // count, since they ask for no processing by themselves.
    return average > 1 || !dark.empty() || !reference.empty() || quantity != "counts" || boxcar > 1 || peaks > 0;
}

void add_processing_options(CLI::App& app, ProcessingOptions& o, bool with_average)
{
    if (with_average)
        app.add_option("--average", o.average, "Lines averaged into the spectrum")->check(CLI::Range(1, 1000000));
    app.add_option("--dark", o.dark,
                   "Dark to subtract: a spectrum saved by kelvane spectrum (taken with the light off), or "
                   "'electrical' for the mean of the camera file's masked pixels in each line");
    app.add_option("--reference", o.reference,
                   "Reference for transmittance, reflectance and absorbance: a spectrum saved by kelvane spectrum "
                   "(the dark already subtracted)");
    app.add_option("--quantity", o.quantity, "counts, transmittance, reflectance or absorbance")
        ->check(CLI::IsMember({"counts", "transmittance", "reflectance", "absorbance"}));
    app.add_option("--boxcar", o.boxcar, "Boxcar smoothing over W pixels (odd)")->check(CLI::Range(1, 1001));
    app.add_option("--peaks", o.peaks, "Find the K highest peaks (0: none)")->check(CLI::Range(0, 1000));
    // A command with a --force of its own (capture: past the sensor's limits) keeps it for both.
    if (CLI::Option* own = app.get_option_no_throw("--force"))
        own->description(own->get_description() +
                         "; also uses a dark or reference taken with other settings, serial or line length");
    else
        app.add_flag("--force", o.force, "Use a dark or reference taken with other settings, serial or line length");
    app.add_option("--camera-file", o.camera_file,
                   "The camera file to use instead of the one looked up by serial "
                   "($XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json, then /etc/kelvane/cameras/SERIAL.json)");
}

std::vector<double> Processing::wavelengths() const
{
    // Evaluates the calibration polynomial at each pixel index from 0 to chain.pixels - 1, so
    // chain.pixels has to be set first. Without a calibration the vector stays empty.
    std::vector<double> axis;
    if (!file || !file->wavelength)
        return axis;
    const ks::Polynomial p = file->wavelength->axis();
    for (std::size_t i = 0; i < chain.pixels; ++i)
        axis.push_back(p(static_cast<double>(i)));
    return axis;
}

Processing make_processing(const ProcessingOptions& o, int index, int pixels)
{
    // Serial, camera file and settings are filled in first because the dark and reference checks
    // below compare against them.
    Processing p;
    const char* serial = ls_getserialnumber(index);
    // A std::string must not be built from a null pointer, so a missing serial becomes an empty
    // one.
    p.serial = serial ? serial : "";
    p.file = camera_file_for(index, o.camera_file);
    p.settings = settings_snapshot();
    p.chain.pixels = static_cast<std::size_t>(pixels);
    // The parser's range check lets even widths such as 4 through, so oddness is tested here.
    if (o.boxcar % 2 == 0)
        throw UsageError("--boxcar must be an odd number of pixels");
    p.chain.boxcar = static_cast<std::size_t>(o.boxcar);
    ks::quantity_from_name(o.quantity, p.chain.quantity);
    // The records start as null, so a saved spectrum says explicitly that no dark or reference was
    // used.
    json dark_record = nullptr;
    // The word "electrical" is taken before file names: the dark then comes from the masked pixels
    // of each line and no dark spectrum is loaded. A file of exactly that name needs a path such
    // as ./electrical.
    if (o.dark == "electrical") {
        if (!p.file || p.file->dark_pixels.empty())
            throw UsageError("--dark electrical needs \"dark_pixels\" in the camera file");
        p.chain.dark_pixels = p.file->dark_pixels;
        dark_record = "electrical";
    } else if (!o.dark.empty()) {
        p.dark = load_checked(o.dark, "dark", p.serial, pixels, p.settings, o.force);
        p.chain.dark = p.dark->values;
        dark_record = {{"origin", o.dark}, {"settings", p.dark->settings}, {"time", p.dark->time}};
    }
    json reference_record = nullptr;
    // A reference is loaded and recorded even when the quantity is counts; only the reverse,
    // another quantity without a reference, is an error.
    if (!o.reference.empty()) {
        p.reference = load_checked(o.reference, "reference", p.serial, pixels, p.settings, o.force);
        p.chain.reference = p.reference->values;
        reference_record = {{"origin", o.reference}, {"settings", p.reference->settings}, {"time", p.reference->time}};
    } else if (p.chain.quantity != ks::Quantity::counts) {
        throw UsageError("--quantity " + o.quantity + " needs a --reference");
    }
    if (p.file && !p.file->nonlinearity.empty())
        p.chain.nonlinearity = ks::Polynomial(p.file->nonlinearity);
    // Both arms of the last choice are wrapped in json because a conditional expression needs a
    // common type.
    p.record = {{"average", o.average}, {"boxcar", o.boxcar}, {"quantity", o.quantity},
                {"dark", dark_record}, {"reference", reference_record},
                {"nonlinearity", p.file && !p.file->nonlinearity.empty() ? json(p.file->nonlinearity) : json(nullptr)}};
    p.calibration = calibration_record(p.file);
    return p;
}

SpectraSetup spectra_setup(const Processing& processing, const ProcessingOptions& options)
{
    SpectraSetup setup;
    setup.chain = processing.chain;
    setup.average = static_cast<std::size_t>(options.average);
    setup.peaks = static_cast<std::size_t>(options.peaks);
    // axis is set under the same condition that makes wavelengths() return values, so the two are
    // filled or left unset together.
    if (processing.file && processing.file->wavelength)
        setup.axis = processing.file->wavelength->axis();
    setup.wavelengths_nm = processing.wavelengths();
    setup.record = processing.record;
    setup.calibration = processing.calibration;
    return setup;
}

} // namespace kelvane_tool
