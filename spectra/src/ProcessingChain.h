// The processing of camera lines into one spectrum. The steps, in this order:
//   1. saturation: a pixel at or above the saturation level in any line is marked, and
//      the mark is carried to the result (never silently averaged in);
//   2. dark subtraction, per line: a stored dark spectrum, or else the electrical dark,
//      the mean of the masked (dark) pixels of that line;
//   3. nonlinearity correction, per line: counts / r(counts), where the polynomial r is the
//      detector's relative response at that count level (1 for a linear detector);
//   4. averaging of the lines;
//   5. boxcar smoothing over W pixels (odd; the window shrinks at the ends);
//   6. the quantity: counts as they are, or the ratio to a reference spectrum taken the
//      same way (transmittance, reflectance), or absorbance = -log10(transmittance).
//      Where the reference is not above zero the ratio is not a number and the pixel is
//      marked invalid.
// add_line() neither allocates nor locks: it runs on a capture's data path.
#pragma once

#include "Polynomial.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvane_spectra {

enum class Quantity { counts, transmittance, reflectance, absorbance };

// "counts", "transmittance", "reflectance", "absorbance"; false for any other name.
bool quantity_from_name(const std::string& name, Quantity& quantity);
const char* quantity_name(Quantity quantity);

struct ChainOptions {
    std::size_t pixels = 0;
    std::vector<double> dark;                                  // stored dark, or empty
    std::vector<std::pair<std::size_t, std::size_t>> dark_pixels;  // [first, end) ranges, masked pixels
    Polynomial nonlinearity;                                   // empty: none
    std::size_t boxcar = 1;
    Quantity quantity = Quantity::counts;
    std::vector<double> reference;                             // needed for every quantity but counts
    double saturation_level = 65535;
};

struct Spectrum {
    std::vector<double> values;
    std::vector<std::uint8_t> saturated;  // 1 where any line behind the value was saturated
    std::vector<std::uint8_t> invalid;    // 1 where the ratio has no value (reference <= 0)
    std::size_t lines = 0;
};

class ProcessingChain {
public:
    // Throws std::invalid_argument with the reason when the options do not fit together
    // (a dark or reference of another length, a quantity without a reference, an even
    // boxcar width, dark pixel ranges outside the line).
    explicit ProcessingChain(ChainOptions options);

    void add_line(const std::uint16_t* samples);
    std::size_t lines() const { return lines_; }
    // The spectrum of the lines added since the last call; starts again from none.
    Spectrum finish();
    // The same into `into`, whose buffers are reused: nothing is allocated once they have
    // the line's length (a capture's data path).
    void finish(Spectrum& into);

    // The whole chain over `count` lines of `pixels` samples, one after the other.
    Spectrum process(const std::uint16_t* samples, std::size_t count);

    const ChainOptions& options() const { return o_; }

private:
    void boxcar(std::vector<double>& values);

    ChainOptions o_;
    std::vector<double> sum_;
    std::vector<double> line_;  // the line being added, after dark and nonlinearity
    std::vector<std::uint8_t> saturated_;
    std::vector<double> prefix_;  // the boxcar's running sums
    std::size_t lines_ = 0;
    std::size_t dark_pixel_count_ = 0;
    std::uint32_t saturation_threshold_ = 65535;
};

} // namespace kelvane_spectra
