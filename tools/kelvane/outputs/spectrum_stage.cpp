/*
 * Turns lines into averaged spectra with a fixed number of peak rows. add_line() feeds the chain
 * until average_ lines are in, then fills out_, which the next spectrum overwrites. The buffers
 * are sized in the constructor and reused from one spectrum to the next.
 */
#include "outputs/spectrum_stage.h"

#include <cmath>
#include <limits>

namespace kelvane_tool {
namespace {

namespace ks = kelvane_spectra;

ks::PeakOptions peak_options(const SpectraSetup& setup)
{
    ks::PeakOptions options;
    options.max_peaks = setup.peaks;
    options.saturation_level = setup.chain.saturation_level;
    return options;
}

} // namespace

SpectrumStage::SpectrumStage(const SpectraSetup& setup)
    : chain_(setup.chain), average_(setup.average), finder_(peak_options(setup)), axis_(setup.axis)
{
    const std::size_t pixels = setup.chain.pixels;
    spectrum_.values.reserve(pixels);
    spectrum_.saturated.reserve(pixels);
    spectrum_.invalid.reserve(pixels);
    out_.values.assign(pixels, 0.0);
    out_.mask.assign(pixels, 0);
    out_.peaks.resize(setup.peaks);
    if (setup.peaks > 0) {
        finite_.assign(pixels, 0.0);
        found_.reserve(pixels);  // a spectrum holds fewer peaks than samples
        scratch_.reserve(pixels);
    }
}

bool SpectrumStage::add_line(const std::uint16_t* samples)
{
    chain_.add_line(samples);
    if (chain_.lines() < average_) {
        ++lines_;
        return false;
    }
    out_.first_line = lines_ + 1 - average_;
    ++lines_;
    chain_.finish(spectrum_);
    for (std::size_t i = 0; i < out_.values.size(); ++i) {
        out_.values[i] = spectrum_.values[i];
        out_.mask[i] = static_cast<std::uint8_t>((spectrum_.saturated[i] ? kMaskSaturated : 0) |
                                                 (spectrum_.invalid[i] ? kMaskInvalid : 0));
    }
    if (!out_.peaks.empty())
        find_peaks();
    return true;
}

void SpectrumStage::find_peaks()
{
    // The finder gets 0 in place of NaN or infinity; out_ keeps the value from the chain and its
    // mask.
    for (std::size_t i = 0; i < finite_.size(); ++i)
        finite_[i] = std::isfinite(spectrum_.values[i]) ? spectrum_.values[i] : 0.0;
    finder_.find_into(finite_, &spectrum_.saturated, found_, scratch_);
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const bool calibrated = !axis_.empty();
    for (std::size_t k = 0; k < out_.peaks.size(); ++k) {
        SpectrumPeak& row = out_.peaks[k];
        // With 5 rows and 2 peaks found, rows 2 to 4 are filled with NaN, so no earlier peak
        // remains.
        if (k >= found_.size()) {
            row = {nan, nan, nan, nan, nan, 0};
            continue;
        }
        const ks::Peak& p = found_[k];
        // The width in nm uses the axis slope at the peak: 4 pixels at -0.5 nm per pixel give 2
        // nm.
        row = {p.pixel, calibrated ? axis_(p.pixel) : nan, p.fwhm_pixels,
               calibrated ? std::abs(axis_.slope(p.pixel)) * p.fwhm_pixels : nan, p.height,
               static_cast<std::uint8_t>(p.saturated)};
    }
}

} // namespace kelvane_tool
