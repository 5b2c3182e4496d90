// Emission peaks in a spectrum: positions to a fraction of a pixel, full widths at half
// maximum and heights above the baseline. The position is the top of the Gaussian through
// the highest sample and its neighbours; for a flat (saturated) top, the centroid of the
// part above half height.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane_spectra {

struct Peak {
    double pixel = 0;       // centre, in pixels
    double fwhm_pixels = 0; // full width at half maximum, interpolated
    double height = 0;      // above the higher of the valleys beside it
    std::size_t index = 0;  // the sample at the top
    bool saturated = false; // a sample of the peak at or above the saturation level
};

struct PeakOptions {
    // A peak rises this many noise widths above the higher of the valleys on either side
    // (its prominence); the noise width is estimated from the spectrum itself, from the
    // differences of neighbouring samples, so a sloping continuum does not hide peaks.
    double min_signal_to_noise = 8;
    double min_height = 0;              // and at least this high above the baseline
    double saturation_level = 65535;    // samples at or above are saturated
    std::size_t max_peaks = 0;          // the highest N; 0 for all
};

class PeakFinder {
public:
    explicit PeakFinder(PeakOptions options = {}) : options_(options) {}

    // Peaks sorted by pixel. `saturated` (optional, same length) marks samples already
    // known to be saturated in any of the lines behind an average.
    std::vector<Peak> find(const std::vector<double>& values,
                           const std::vector<bool>* saturated = nullptr) const;

    // As find(), into `peaks` (emptied first), with the saturated samples marked as bytes;
    // `scratch` holds the noise estimate's work. Nothing is allocated once `peaks` and
    // `scratch` have grown to the spectrum's length (a capture's data path).
    void find_into(const std::vector<double>& values, const std::vector<std::uint8_t>* saturated,
                   std::vector<Peak>& peaks, std::vector<double>& scratch) const;

    // The median of the values, and the noise width estimate used by find().
    static double baseline(const std::vector<double>& values);
    static double noise(const std::vector<double>& values);

private:
    template <class Marks>
    void find_peaks(const std::vector<double>& values, const Marks* saturated, std::vector<Peak>& peaks,
                    std::vector<double>& scratch) const;
    static double noise_into(const std::vector<double>& values, std::vector<double>& steps);

    PeakOptions options_;
};

} // namespace kelvane_spectra
