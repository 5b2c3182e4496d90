// Synthetic spectra with a known truth: lamp lines drawn at the pixels where a known
// dispersion puts them, with a Gaussian profile and noise from a fixed seed.
#pragma once

#include "LampLines.h"
#include "Polynomial.h"

#include <cmath>
#include <random>
#include <vector>

namespace spectra_test {

// The pixel where `dispersion` gives `nm` (Newton's method from a straight start).
inline double pixel_of(const kelvane_spectra::Polynomial& dispersion, double nm)
{
    double p = (nm - dispersion.coefficients()[0]) / dispersion.coefficients()[1];
    for (int i = 0; i < 50; ++i)
        p -= (dispersion(p) - nm) / dispersion.slope(p);
    return p;
}

struct LampSpectrum {
    std::vector<double> values;
    std::vector<double> true_pixels;  // of the lines that fall on the detector
};

inline LampSpectrum lamp_spectrum(const std::vector<kelvane_spectra::LampLine>& lines,
                                  const kelvane_spectra::Polynomial& dispersion, std::size_t pixels,
                                  double peak = 30000, double fwhm_px = 2.8, double noise = 20, unsigned seed = 1)
{
    LampSpectrum s;
    s.values.assign(pixels, 1000.0);
    const double sigma = fwhm_px / 2.3548;
    for (const auto& line : lines) {
        const double centre = pixel_of(dispersion, line.wavelength_nm);
        if (centre < 3 || centre > static_cast<double>(pixels) - 4)
            continue;
        s.true_pixels.push_back(centre);
        for (std::size_t i = 0; i < pixels; ++i) {
            const double d = (static_cast<double>(i) - centre) / sigma;
            if (std::abs(d) < 8)
                s.values[i] += peak * line.relative_intensity * std::exp(-0.5 * d * d);
        }
    }
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, noise);
    for (double& v : s.values)
        v = std::round(std::min(65535.0, std::max(0.0, v + gauss(rng))));
    return s;
}

} // namespace spectra_test
