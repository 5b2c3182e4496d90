/*
 * Decides what the view shows and builds the chain options for it. A request is parsed first and
 * then applied; the dark and the reference are kept with the serial, pixel count and settings they
 * were taken under. Changes to the camera, the settings, the request or a held spectrum end in
 * update_shown, which falls back to counts when the asked quantity cannot be shown. The chain,
 * unit, status and saved records all follow from that one decision, so new code that changes this
 * state has to call it too.
 */
#include "ViewProcessing.h"

#include "JsonBody.h"
#include "MeanWindow.h"
#include "camera/spectral_camera.h"

#include <limits>
#include <tuple>

namespace kelvane_view {

using nlohmann::json;
namespace ks = kelvane_spectra;

namespace {

constexpr int kMaxBoxcar = 1001;

// A view quantity: the chain's quantity, whether it takes the dark off and needs a reference.
struct QuantityRow {
    const char* name;
    ks::Quantity chain;
    // Set only where the quantity itself asks for a dark. The ratio quantities leave it false,
    // since for them the dark follows from how the reference was taken.
    bool dark;
    bool reference;
    const char* unit;
};

const QuantityRow kQuantities[] = {
    {"counts", ks::Quantity::counts, false, false, "counts"},
    {"dark subtracted", ks::Quantity::counts, true, false, "counts"},
    {"transmittance", ks::Quantity::transmittance, false, true, "ratio"},
    {"reflectance", ks::Quantity::reflectance, false, true, "ratio"},
    {"absorbance", ks::Quantity::absorbance, false, true, "AU"},
};

// The result points into the static table and stays valid; a name that is not there, compared
// exactly, gives null.
const QuantityRow* find_quantity(const std::string& name)
{
    for (const auto& row : kQuantities)
        if (name == row.name)
            return &row;
    return nullptr;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const auto& p : parts)
        text += (text.empty() ? "" : "; ") + p;
    return text;
}

// An integer member of body within [min, max], when there.
bool read_int(const json& body, const char* name, int min, int max, std::optional<int>& out, std::string& problem)
{
    // An absent member is no error and leaves out as it was, which is how a request changes only
    // some of the values.
    if (!body.contains(name))
        return true;
    const json& v = body[name];
    // An unsigned number beyond the range of long long turns negative in this read, which is still
    // below the minimums used here (0 and 1), so it is refused as well.
    if (!v.is_number_integer() || v.get<long long>() < min || v.get<long long>() > max) {
        problem = std::string(name) + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = v.get<int>();
    return true;
}

} // namespace

bool parse_processing(const std::string& text, ProcessingRequest& request, std::optional<int>& average,
                      std::string& problem)
{
    const JsonBody parsed = parse_json_body(text);
    const json& body = parsed.value;
    // A body that the parser refused leaves value discarded, which is not an object, so this test
    // catches it too.
    if (!body.is_object() || body.empty()) {
        problem = "the body must be an object with quantity, average, boxcar or peaks";
        return false;
    }
    // All names are checked before a value is read, so a misspelt field refuses the request with
    // nothing stored.
    for (const auto& item : body.items()) {
        if (item.key() != "quantity" && item.key() != "average" && item.key() != "boxcar" && item.key() != "peaks") {
            problem = "unknown field \"" + item.key() + "\": the fields are quantity, average, boxcar and peaks";
            return false;
        }
    }
    if (body.contains("quantity")) {
        if (!body["quantity"].is_string() || !find_quantity(body["quantity"].get<std::string>())) {
            std::string names;
            for (const auto& row : kQuantities)
                names += std::string(names.empty() ? "" : ", ") + row.name;
            problem = "quantity takes one of " + names;
            return false;
        }
        request.quantity = body["quantity"].get<std::string>();
    }
    // The reads stop at the first failure, by which time earlier fields may be filled; request and
    // average count only when the result is true.
    if (!read_int(body, "average", 1, MeanWindow::kMaxLines, average, problem) ||
        !read_int(body, "boxcar", 1, kMaxBoxcar, request.boxcar, problem) ||
        !read_int(body, "peaks", 0, ViewProcessing::kMaxPeaks, request.peaks, problem))
        return false;
    // An odd width has a middle pixel: 5 is two on either side of it, while 4 has none.
    if (request.boxcar && *request.boxcar % 2 == 0) {
        problem = "boxcar takes an odd number of pixels";
        return false;
    }
    return true;
}

namespace {

// A dark or reference as the status shows it: when and under what it was taken, and what
// differs now.
json held_json(const std::optional<ks::SpectrumFile>& held, const std::vector<std::string>& differences)
{
    if (!held)
        return nullptr;
    // The line count comes from the processing record, where keep_dark and keep_reference store it
    // as "average"; without that entry it reads 0.
    return {{"taken_at", held->time}, {"lines", held->processing.value("average", 0)},
            {"serial", held->serial}, {"pixels", held->pixels}, {"settings", held->settings},
            {"differences", differences}};
}

// A dark or reference as a saved spectrum records it.
json origin_json(const std::optional<ks::SpectrumFile>& held)
{
    if (!held)
        return nullptr;
    return {{"origin", "taken in kelvane view"}, {"settings", held->settings}, {"time", held->time},
            {"lines", held->processing.value("average", 0)}};
}

} // namespace

std::vector<float> shown_values(const ks::Spectrum& spectrum)
{
    std::vector<float> out(spectrum.values.size());
    // Invalid values become NaN so that they cannot pass for measurements. The flags may be fewer
    // than the values, even none, and a value without a flag counts as valid.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = i < spectrum.invalid.size() && spectrum.invalid[i] ? std::numeric_limits<float>::quiet_NaN()
                                                                     : static_cast<float>(spectrum.values[i]);
    return out;
}

ks::ChainOptions counts_chain(std::size_t pixels)
{
    ks::ChainOptions o;
    o.pixels = pixels;
    return o;
}

// These keys are stored with a held spectrum and handed to its comparison later, so both sides
// must be built here; settings_json names the integration time differently.
json spectral_settings(const CameraSettings& s)
{
    return {{"integration_time_us", s.integration_time}, {"mode", s.mode}, {"gains", s.gains},
            {"offsets", s.offsets}};
}

// Built once, on the first call, in the order of the table; the reference stays valid afterwards.
const std::vector<std::string>& ViewProcessing::quantities()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& row : kQuantities)
            out.emplace_back(row.name);
        return out;
    }();
    return names;
}

// A held dark or reference is not dropped when the camera changes. It is compared with the new
// serial and pixel count, and only its use is refused if they differ.
void ViewProcessing::set_camera(const std::string& serial, std::size_t pixels,
                                const std::optional<ks::CameraFile>& file)
{
    serial_ = serial;
    pixels_ = pixels;
    file_ = file;
    update_shown();
}

void ViewProcessing::set_settings(const CameraSettings& settings)
{
    settings_ = spectral_settings(settings);
    update_shown();
}

// Takes values that parse_processing has already checked; the ranges are not tested again. The
// quantity comes first because it alone can be refused, so a refusal leaves boxcar and peaks
// unchanged too.
bool ViewProcessing::apply(const ProcessingRequest& request, std::string& problem)
{
    if (request.quantity) {
        problem = cannot_show(*request.quantity);
        if (!problem.empty())
            return false;
        asked_ = *request.quantity;
    }
    if (request.boxcar)
        boxcar_ = *request.boxcar;
    if (request.peaks)
        peaks_ = *request.peaks;
    update_shown();
    return true;
}

// With nothing held the list is empty, the same as for a perfect match, so callers must test for
// presence themselves.
std::vector<std::string> ViewProcessing::differences(const std::optional<ks::SpectrumFile>& held) const
{
    return held ? held->differences(serial_, pixels_, settings_) : std::vector<std::string>{};
}

// Why a held dark or reference cannot be used now, or "".
std::string ViewProcessing::stale(const std::optional<ks::SpectrumFile>& held, const char* what) const
{
    const auto changed = differences(held);
    return changed.empty() ? "" : std::string("the ") + what + " was taken under other conditions: " +
                                      joined(changed) + "; take it again";
}

// Returns the reason, or an empty text when the quantity can be shown. Presence is tested before
// conditions, and shown_chain relies on this when it reads the dark and the reference without a
// test of its own.
std::string ViewProcessing::cannot_show(const std::string& quantity) const
{
    const QuantityRow* row = find_quantity(quantity);
    if (!row)
        return "no quantity \"" + quantity + "\"";
    if (row->dark && !dark_)
        return quantity + " needs a dark: take one first";
    if (row->reference && !reference_)
        return quantity + " needs a reference: take one first";
    // A reference taken with dark 1 is refused once dark 2 replaces it, even under equal settings,
    // because the two spectra differ. With reference_dark_ 0 no dark was taken off, and a dark
    // held now does not matter.
    if (row->reference) {
        // The lines are treated as the reference was: with the same dark off, or none.
        if (reference_dark_ != 0 && (!dark_ || dark_number_ != reference_dark_))
            return "the reference was taken with a dark that is no longer held; take the reference again";
        if (const std::string why = stale(reference_, "reference"); !why.empty())
            return why;
    }
    // A ratio whose reference had no dark is not held up by an outdated one.
    const bool uses_dark = row->dark || (row->reference && reference_dark_ != 0);
    return uses_dark ? stale(dark_, "dark") : "";
}

// asked_ is kept when counts stand in for it, so the asked quantity comes back by itself once its
// problem is gone, for example when a missing dark is taken.
void ViewProcessing::update_shown()
{
    problem_ = cannot_show(asked_);
    shown_ = problem_.empty() ? asked_ : "counts";
}

// A dark is taken with no smoothing or correction, which is what keep_dark records as boxcar 1 and
// quantity counts.
ks::ChainOptions ViewProcessing::dark_chain() const
{
    return counts_chain(pixels_);
}

// The dark off (when with_dark), the nonlinearity corrected, the boxcar.
ks::ChainOptions ViewProcessing::corrected_chain(bool with_dark) const
{
    ks::ChainOptions o = dark_chain();
    o.boxcar = static_cast<std::size_t>(boxcar_);
    // The caller must know that a dark is held: reference_chain tests for it, and shown_chain
    // depends on cannot_show.
    if (with_dark)
        o.dark = dark_->values;
    if (file_ && !file_->nonlinearity.empty())
        o.nonlinearity = ks::Polynomial(file_->nonlinearity);
    return o;
}

// An outdated dark is left out instead of stopping the reference, which is then taken without one.
ks::ChainOptions ViewProcessing::reference_chain() const
{
    return corrected_chain(dark_ && differences(dark_).empty());
}

ks::ChainOptions ViewProcessing::shown_chain() const
{
    // The lookup cannot give null after update_shown, which sets either a quantity that
    // cannot_show found in the table or counts.
    const QuantityRow& row = *find_quantity(shown_);
    if (!row.dark && !row.reference) {
        ks::ChainOptions o = dark_chain();  // counts: as the camera sent them, smoothed if asked
        o.boxcar = static_cast<std::size_t>(boxcar_);
        return o;
    }
    // For a ratio the lines get the dark exactly when the reference did, so that both sides of the
    // division are treated alike.
    ks::ChainOptions o = corrected_chain(row.dark || reference_dark_ != 0);
    o.quantity = row.chain;
    if (row.reference)
        o.reference = reference_->values;
    return o;
}

// Stamps the spectrum with the serial and settings held now, so it must be called before they
// change from those the lines were read under. The processing record is left to the caller.
ks::SpectrumFile ViewProcessing::taken(const ks::Spectrum& spectrum) const
{
    ks::SpectrumFile file;
    file.serial = serial_;
    file.pixels = pixels_;
    file.settings = settings_;
    file.time = ks::utc_now();
    file.values = spectrum.values;
    file.saturated = spectrum.saturated;
    file.calibration = calibration();
    file.wavelengths_nm = wavelengths();
    return file;
}

void ViewProcessing::keep_dark(const ks::Spectrum& spectrum)
{
    dark_ = taken(spectrum);
    // A new number for each dark lets a reference tell its own dark from a later one.
    ++dark_number_;
    dark_->processing = {{"average", spectrum.lines}, {"boxcar", 1}, {"quantity", "counts"}, {"dark", nullptr},
                         {"reference", nullptr}, {"origin", "taken in kelvane view"}};
    update_shown();
}

void ViewProcessing::keep_reference(const ks::Spectrum& spectrum)
{
    // Works out again whether the reference chain had a dark. The answer fits the spectrum only if
    // the dark, camera and settings are still those from when the chain was built.
    const bool with_dark = !reference_chain().dark.empty();
    reference_dark_ = with_dark ? dark_number_ : 0;
    reference_ = taken(spectrum);
    reference_->processing = {{"average", spectrum.lines}, {"boxcar", boxcar_}, {"quantity", "counts"},
                              {"dark", with_dark ? origin_json(dark_) : json(nullptr)},
                              {"reference", nullptr}, {"origin", "taken in kelvane view"}};
    update_shown();
}

// The number is not reset: if dark 3 is cleared, the next is 4, so a reference taken with dark 3
// stays refused and does not match the new one by chance.
void ViewProcessing::clear_dark()
{
    dark_.reset();
    update_shown();
}

void ViewProcessing::clear_reference()
{
    reference_.reset();
    update_shown();
}

// The unit belongs to what is shown, not to what was asked: while absorbance falls back to counts,
// this is "counts".
std::string ViewProcessing::unit() const
{
    return find_quantity(shown_)->unit;
}

json ViewProcessing::find_peaks(const ks::Spectrum& spectrum) const
{
    return peaks_ > 0 ? kelvane_tool::spectrum_peaks(spectrum, peaks_, file_) : json::array();
}

kelvane_tool::SpectraSetup ViewProcessing::recording_spectra(int average) const
{
    kelvane_tool::SpectraSetup setup;
    setup.chain = shown_chain();
    // Raised to at least 1 before the cast, since a negative int would become a huge size_t; peaks
    // may be 0, which is none.
    setup.average = static_cast<std::size_t>(std::max(average, 1));
    setup.peaks = static_cast<std::size_t>(std::max(peaks_, 0));
    if (file_ && file_->wavelength)
        setup.axis = file_->wavelength->axis();
    setup.wavelengths_nm = wavelengths();
    setup.record = record(average);
    setup.calibration = calibration();
    return setup;
}

std::vector<double> ViewProcessing::wavelengths() const
{
    std::vector<double> axis;
    if (!file_ || !file_->wavelength)
        return axis;
    // The polynomial is evaluated at pixel numbers from 0: for an axis of 400 + 0.5 i, pixel 10
    // lies at 405 nm. An empty result stands for no calibration, and axis_json turns it into null.
    const ks::Polynomial p = file_->wavelength->axis();
    for (std::size_t i = 0; i < pixels_; ++i)
        axis.push_back(p(static_cast<double>(i)));
    return axis;
}

json ViewProcessing::calibration() const
{
    return kelvane_tool::calibration_record(file_);
}

json ViewProcessing::axis_json() const
{
    const auto axis = wavelengths();
    return {{"wavelength_nm", axis.empty() ? json(nullptr) : json(axis)}, {"calibration", calibration()}};
}

// Where quantity and asked differ, counts are standing in and problem says why. The average is
// passed in because it is not held here.
json ViewProcessing::status_json(int average) const
{
    return {{"quantity", shown_}, {"asked", asked_}, {"unit", unit()}, {"average", average}, {"boxcar", boxcar_},
            {"peaks", peaks_}, {"dark", held_json(dark_, differences(dark_))},
            {"reference", held_json(reference_, differences(reference_))}, {"problem", problem_},
            {"quantities", quantities()}};
}

// Reads the steps from the chain itself, not from what is held, so a dark that was not taken off
// is recorded as null. "quantity" is the chain's name and "shown" the view's: counts with and
// without the dark share the first and differ in the second.
json ViewProcessing::record(int average) const
{
    const QuantityRow& row = *find_quantity(shown_);
    const ks::ChainOptions chain = shown_chain();
    // A chain has a nonlinearity only if corrected_chain found it in file_, so file_ can be read
    // below without another test.
    const bool nonlinearity = !chain.nonlinearity.empty();
    return {{"average", average},
            {"boxcar", chain.boxcar},
            {"quantity", ks::quantity_name(row.chain)},
            {"shown", shown_},
            {"dark", chain.dark.empty() ? json(nullptr) : origin_json(dark_)},
            {"reference", row.reference ? origin_json(reference_) : json(nullptr)},
            {"nonlinearity", nonlinearity ? json(file_->nonlinearity) : json(nullptr)}};
}

// The spectrum has to come from the chain shown now and the average must be the one used for it,
// because the record describes the present state.
ks::SpectrumFile ViewProcessing::spectrum_file(const ks::Spectrum& spectrum, int average) const
{
    ks::SpectrumFile file = taken(spectrum);
    file.processing = record(average);
    return file;
}

} // namespace kelvane_view
