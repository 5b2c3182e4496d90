/*
 * Accumulates corrected camera lines into a running sum, then turns the sum into an averaged,
 * smoothed spectrum in the wanted quantity. The constructor checks the options and sizes the
 * buffers once, and the later steps index them on the strength of that. Sum, saturation marks and
 * line count build up over add_line() calls until finish() delivers and clears them. These buffers
 * are shared without a lock, so one chain must not be used from two threads at once.
 */
#include "ProcessingChain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvane_spectra {

namespace {

const std::pair<Quantity, const char*> kQuantityNames[] = {
    {Quantity::counts, "counts"},
    {Quantity::transmittance, "transmittance"},
    {Quantity::reflectance, "reflectance"},
    {Quantity::absorbance, "absorbance"},
};

} // namespace

// On an unknown name quantity keeps the value it had.
bool quantity_from_name(const std::string& name, Quantity& quantity)
{
    for (const auto& [q, n] : kQuantityNames) {
        if (name == n) {
            quantity = q;
            return true;
        }
    }
    return false;
}

const char* quantity_name(Quantity quantity)
{
    for (const auto& [q, n] : kQuantityNames)
        if (q == quantity)
            return n;
    return "counts";
}

ProcessingChain::ProcessingChain(ChainOptions options) : o_(std::move(options))
{
    const std::size_t p = o_.pixels;
    if (p == 0)
        throw std::invalid_argument("a line needs at least one pixel");
    if (!o_.dark.empty() && o_.dark.size() != p)
        throw std::invalid_argument("the dark has " + std::to_string(o_.dark.size()) + " pixels, the lines " +
                                    std::to_string(p));
    if (o_.quantity != Quantity::counts && o_.reference.empty())
        throw std::invalid_argument(std::string(quantity_name(o_.quantity)) + " needs a reference");
    if (!o_.reference.empty() && o_.reference.size() != p)
        throw std::invalid_argument("the reference has " + std::to_string(o_.reference.size()) +
                                    " pixels, the lines " + std::to_string(p));
    if (o_.boxcar == 0 || o_.boxcar % 2 == 0)
        throw std::invalid_argument("the boxcar width must be an odd number of pixels");
    // The end is exclusive, so {2040, 2048} is accepted on a line of 2048 pixels and adds 8.
    // Overlapping ranges count their shared pixels twice, here and in the sum in add_line(), so
    // the mean stays a weighted one.
    for (const auto& [first, end] : o_.dark_pixels) {
        if (first >= end || end > p)
            throw std::invalid_argument("dark pixels " + std::to_string(first) + " to " + std::to_string(end) +
                                        " lie outside the line of " + std::to_string(p));
        dark_pixel_count_ += end - first;
    }
    // A sample is saturated at or above the level: the smallest whole count that reaches it.
    saturation_threshold_ = o_.saturation_level <= 0 ? 0
                          : o_.saturation_level > 65536 ? 65536
                                                        : static_cast<std::uint32_t>(std::ceil(o_.saturation_level));
    sum_.assign(p, 0.0);
    line_.assign(p, 0.0);
    saturated_.assign(p, 0);
    // One entry more than there are pixels, because entry k holds the sum of the first k values.
    prefix_.assign(p + 1, 0.0);
}

// Reads exactly o_.pixels samples; the caller must supply that many, as the length is not passed.
void ProcessingChain::add_line(const std::uint16_t* samples)
{
    const std::size_t p = o_.pixels;
    double electrical = 0;
    // A stored dark takes precedence; the masked pixels are averaged only without one, and with
    // neither the offset stays 0.
    if (o_.dark.empty() && dark_pixel_count_) {
        double s = 0;
        for (const auto& [first, end] : o_.dark_pixels)
            for (std::size_t i = first; i < end; ++i)
                s += samples[i];
        electrical = s / static_cast<double>(dark_pixel_count_);
    }
    // Loops without branches inside, one per case, and pointers that alias nothing, so that
    // the compiler vectorises them.
    const std::uint16_t* __restrict in = samples;
    const std::uint32_t level = saturation_threshold_;
    std::uint8_t* __restrict saturated = saturated_.data();
    // The raw samples are tested, before dark subtraction lowers them, and |= keeps a mark from
    // any earlier line. A level of 60000.5 has become 60001; 65536 is beyond a 16-bit sample, so
    // it marks nothing.
    for (std::size_t i = 0; i < p; ++i)
        saturated[i] |= static_cast<std::uint8_t>(in[i] >= level);
    double* __restrict line = line_.data();
    if (o_.dark.empty()) {
        for (std::size_t i = 0; i < p; ++i)
            line[i] = in[i] - electrical;
    } else {
        const double* __restrict dark = o_.dark.data();
        for (std::size_t i = 0; i < p; ++i)
            line[i] = in[i] - dark[i];
    }
    if (!o_.nonlinearity.empty()) {
        for (std::size_t i = 0; i < p; ++i) {
            // The response is looked up at the count after dark subtraction: 49000 with r = 0.98
            // becomes 50000. Where r is not above zero the count is left uncorrected.
            const double r = o_.nonlinearity(line[i]);
            line[i] = r > 0 ? line[i] / r : line[i];
        }
    }
    double* __restrict sum = sum_.data();
    for (std::size_t i = 0; i < p; ++i)
        sum[i] += line[i];
    ++lines_;
}

// Running sums make the cost per pixel independent of the width. They are complete before the
// first value is overwritten, so smoothed values never feed into later windows.
void ProcessingChain::boxcar(std::vector<double>& values)
{
    const std::size_t half = o_.boxcar / 2;
    if (half == 0)
        return;
    const std::size_t n = values.size();
    std::vector<double>& prefix = prefix_;
    prefix[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + values[i];
    for (std::size_t i = 0; i < n; ++i) {
        // For a width of 5, pixel 0 averages pixels 0 to 2 and divides by 3, so the ends are not
        // pulled towards zero.
        const std::size_t from = i >= half ? i - half : 0;
        const std::size_t to = std::min(n, i + half + 1);
        values[i] = (prefix[to] - prefix[from]) / static_cast<double>(to - from);
    }
}

Spectrum ProcessingChain::finish()
{
    Spectrum s;
    finish(s);
    return s;
}

void ProcessingChain::finish(Spectrum& s)
{
    s.lines = lines_;
    s.values.resize(o_.pixels);
    // Without any lines the divisor is a harmless 1, the values become NaN and every pixel is
    // marked invalid below.
    const double n = lines_ ? static_cast<double>(lines_) : 1.0;
    for (std::size_t i = 0; i < o_.pixels; ++i)
        s.values[i] = lines_ ? sum_[i] / n : std::numeric_limits<double>::quiet_NaN();
    s.saturated.assign(saturated_.begin(), saturated_.end());
    // Smoothing comes before the ratio and touches only the measured values; the reference is used
    // as it was given.
    boxcar(s.values);
    s.invalid.assign(o_.pixels, lines_ ? 0 : 1);
    if (o_.quantity != Quantity::counts) {
        for (std::size_t i = 0; i < o_.pixels; ++i) {
            const double ref = o_.reference[i];
            double ratio = ref > 0 ? s.values[i] / ref : std::numeric_limits<double>::quiet_NaN();
            // A ratio of 0.01 gives an absorbance of 2. A ratio of zero or below has no logarithm
            // and turns invalid here, while as transmittance or reflectance it stays a valid
            // value.
            if (o_.quantity == Quantity::absorbance)
                ratio = ratio > 0 ? -std::log10(ratio) : std::numeric_limits<double>::quiet_NaN();
            s.values[i] = ratio;
            s.invalid[i] |= static_cast<std::uint8_t>(std::isnan(ratio));
        }
    }
    // Clearing in place keeps the buffers' length, which add_line() relies on, and the next line
    // starts a new spectrum.
    std::fill(sum_.begin(), sum_.end(), 0.0);
    std::fill(saturated_.begin(), saturated_.end(), 0);
    lines_ = 0;
}

Spectrum ProcessingChain::process(const std::uint16_t* samples, std::size_t count)
{
    // Lines added earlier through add_line() and not yet finished are part of this result too.
    for (std::size_t l = 0; l < count; ++l)
        add_line(samples + l * o_.pixels);
    return finish();
}

} // namespace kelvane_spectra
