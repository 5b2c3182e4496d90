/*
 * Turns option text into the structs that the spectra classes take, and their results back into
 * JSON. Each reader parses its text into one object and pulls the fields through small typed
 * getters, which return a fallback for an absent key and throw OptionsError with the key's name
 * for a bad value. Keys that a reader does not ask for are ignored, which lets a calibration
 * request carry its peak options in the same object.
 */
#include "SpectraJson.h"

#include <cmath>

namespace kelvane_spectra {

using nlohmann::json;

namespace {

json parse_object(const std::string& text)
{
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // either, so broken JSON and valid JSON such as [1] end in the same OptionsError.
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object())
        throw OptionsError("the options must be a JSON object");
    return value;
}

double number(const json& o, const char* key, double fallback)
{
    // Only an absent key takes the fallback. An explicit null counts as present and is refused as
    // not being a number.
    if (!o.contains(key))
        return fallback;
    if (!o[key].is_number() || !std::isfinite(o[key].get<double>()))
        throw OptionsError(std::string(key) + " must be a finite number");
    return o[key].get<double>();
}

std::size_t count(const json& o, const char* key, std::size_t fallback)
{
    if (!o.contains(key))
        return fallback;
    // The parser stores an integer without a minus sign as unsigned, so 5 passes while -1 and 5.0
    // are refused.
    if (!o[key].is_number_unsigned())
        throw OptionsError(std::string(key) + " must be a whole number from 0");
    return o[key].get<std::size_t>();
}

std::vector<double> numbers(const json& o, const char* key)
{
    std::vector<double> out;
    if (!o.contains(key) || o[key].is_null())
        return out;
    if (!o[key].is_array())
        throw OptionsError(std::string(key) + " must be a list of numbers");
    for (const json& v : o[key]) {
        // A pixel without a value (NaN written as null) stays without one.
        if (v.is_null()) {
            // Pushing NaN instead of skipping the entry keeps each later value at its own pixel
            // index.
            out.push_back(std::nan(""));
            continue;
        }
        if (!v.is_number())
            throw OptionsError(std::string(key) + " must be a list of numbers");
        out.push_back(v.get<double>());
    }
    return out;
}

json number_or_null(double v)
{
    return std::isfinite(v) ? json(v) : json(nullptr);
}

} // namespace

std::vector<LampLine> lamp_lines_named(const std::string& lamp)
{
    if (lamp.empty())
        throw OptionsError("no lamp named: hg, ar, ne, hg-ar or a file of lines");
    // Built-in names are tried first, so a file with the same name as a built-in lamp needs a path
    // that differs from it, such as ./hg.
    if (auto builtin = LampLines::builtin(lamp))
        return *builtin;
    return LampLines::read_file(lamp);
}

ChainOptions chain_options_from_json(const std::string& text)
{
    const json o = parse_object(text);
    ChainOptions c;
    c.pixels = count(o, "pixels", 0);
    c.dark = numbers(o, "dark");
    c.reference = numbers(o, "reference");
    c.nonlinearity = Polynomial(numbers(o, "nonlinearity"));
    c.boxcar = count(o, "boxcar", 1);
    c.saturation_level = number(o, "saturation_level", c.saturation_level);
    if (o.contains("quantity")) {
        // The type test must come first, since get<std::string>() throws a JSON exception, not
        // OptionsError, on another type. The name lookup writes its result into c.quantity.
        if (!o["quantity"].is_string() || !quantity_from_name(o["quantity"].get<std::string>(), c.quantity))
            throw OptionsError("quantity must be counts, transmittance, reflectance or absorbance");
    }
    if (o.contains("dark_pixels")) {
        if (!o["dark_pixels"].is_array())
            throw OptionsError("dark_pixels must be a list of [first, end) ranges");
        for (const json& r : o["dark_pixels"]) {
            // The array and size tests guard the indexing: r is const, and reading past its end
            // would be undefined.
            if (!r.is_array() || r.size() != 2 || !r[0].is_number_unsigned() || !r[1].is_number_unsigned())
                throw OptionsError("dark_pixels must be a list of [first, end) ranges");
            c.dark_pixels.emplace_back(r[0].get<std::size_t>(), r[1].get<std::size_t>());
        }
    }
    return c;
}

PeakOptions peak_options_from_json(const std::string& text)
{
    const json o = parse_object(text);
    PeakOptions p;
    p.min_signal_to_noise = number(o, "min_signal_to_noise", p.min_signal_to_noise);
    p.min_height = number(o, "min_height", p.min_height);
    p.saturation_level = number(o, "saturation_level", p.saturation_level);
    p.max_peaks = count(o, "max_peaks", p.max_peaks);
    return p;
}

CalibrationRequest calibration_request_from_json(const std::string& text)
{
    const json o = parse_object(text);
    CalibrationRequest r;
    r.peaks = peak_options_from_json(text);
    // Set after the parse, so it overrides a max_peaks given in the text.
    r.peaks.max_peaks = 0;
    if (!o.contains("lamp") || !o["lamp"].is_string())
        throw OptionsError("lamp must name hg, ar, ne, hg-ar or a file of lines");
    r.lines = lamp_lines_named(o["lamp"].get<std::string>());
    const auto range = numbers(o, "range");
    // Written as !(x > 0) so that a null entry, which numbers() turns into NaN, is refused along
    // with zero and negative values.
    if (range.size() != 2 || !(range[0] > 0) || !(range[1] > 0) || range[0] == range[1])
        throw OptionsError("range must be [first_nm, last_nm], the rough wavelengths at the first and last pixel");
    r.fit.guess_first_nm = range[0];
    r.fit.guess_last_nm = range[1];
    const std::size_t order = count(o, "order", static_cast<std::size_t>(r.fit.order));
    // Checked while still a std::size_t, so a huge value cannot wrap into the valid range when
    // narrowed to int.
    if (order < 1 || order > 5)
        throw OptionsError("order must be 1 to 5");
    r.fit.order = static_cast<int>(order);
    r.fit.max_rms_nm = number(o, "max_rms_nm", r.fit.max_rms_nm);
    return r;
}

json peaks_to_json(const std::vector<Peak>& peaks)
{
    json out = json::array();
    for (const Peak& p : peaks)
        out.push_back({{"pixel", p.pixel}, {"fwhm_pixels", p.fwhm_pixels}, {"height", p.height},
                       {"saturated", p.saturated}});
    return out;
}

json calibration_to_json(const Calibration& c, std::size_t pixels)
{
    json lines = json::array();
    for (const MatchedLine& l : c.lines)
        lines.push_back({{"pixel", l.pixel}, {"reference_nm", l.reference_nm}, {"fitted_nm", l.fitted_nm},
                         {"residual_nm", l.residual_nm}});
    json saturated = json::array();
    for (const Peak& p : c.saturated)
        saturated.push_back(p.pixel);
    return {{"coefficients", c.axis.coefficients()},
            {"rms_nm", number_or_null(c.rms_nm)},
            {"max_residual_nm", number_or_null(c.max_residual_nm)},
            {"lines", lines},
            {"saturated", saturated},
            {"pixel_range", {0, pixels ? pixels - 1 : 0}}};
}

} // namespace kelvane_spectra
