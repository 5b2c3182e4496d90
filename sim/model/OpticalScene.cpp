/*
 * Computes, pixel by pixel, the light that reaches a simulated sensor behind a grating. The pixel
 * number is first turned into a wavelength; lamp, continuum and absorber curves are then evaluated
 * at that wavelength, so they all share one dispersion. The functions keep no state and depend
 * only on the scene passed in. The dispersion parser turns text into the coefficients they use.
 */
#include "OpticalScene.h"

#include "LampLines.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kvsim {

double OpticalScene::wavelength(const SceneConfig& scene, double p) {
    double nm = 0;
    // Horner's scheme from the highest coefficient down. With the default dispersion, pixel 1000
    // gives -8e-6, then 0.242, then 582 nm.
    for (auto it = scene.dispersion.rbegin(); it != scene.dispersion.rend(); ++it) nm = nm * p + *it;
    return nm;
}

std::vector<double> OpticalScene::lamp(const SceneConfig& scene, uint32_t pixels) {
    std::vector<double> light(pixels, 0.0);
    const auto lines = kelvane_spectra::LampLines::builtin(scene.lamp);
    if (!lines) return light;
    // A Gaussian's full width at half maximum is 2.3548 sigma.
    const double sigma = scene.line_fwhm_nm / 2.3548;
    for (uint32_t p = 0; p < pixels; ++p) {
        const double nm = wavelength(scene, p);
        for (const auto& line : *lines) {
            const double d = (nm - line.wavelength_nm) / sigma;
            // Beyond 10 sigma a line adds under 2e-22 of its intensity, so the exponential is
            // skipped.
            if (std::abs(d) < 10) light[p] += line.relative_intensity * std::exp(-0.5 * d * d);
        }
    }
    return light;
}

std::vector<double> OpticalScene::continuum(const SceneConfig& scene, uint32_t pixels) {
    // Planck's law at 3000 K, as a shape: h·c/k = 1.4388e7 nm·K.
    auto planck = [](double nm) { return 1.0 / (std::pow(nm, 5) * (std::exp(1.4388e7 / (nm * 3000.0)) - 1.0)); };
    std::vector<double> light(pixels);
    for (uint32_t p = 0; p < pixels; ++p) light[p] = planck(wavelength(scene, p));
    const double top = *std::max_element(light.begin(), light.end());
    for (double& v : light) v = top > 0 ? v / top : 0;
    return light;
}

std::vector<double> OpticalScene::transmission(const SceneConfig& scene, uint32_t pixels) {
    std::vector<double> t(pixels, 1.0);
    if (!scene.absorber.present) return t;
    const double sigma = scene.absorber.fwhm_nm / 2.3548;
    for (uint32_t p = 0; p < pixels; ++p) {
        const double d = (wavelength(scene, p) - scene.absorber.centre_nm) / sigma;
        // Absorbance is a base-10 logarithm: a peak of 0.5 lets 10^-0.5, about 0.316, through at
        // the centre.
        t[p] = std::pow(10.0, -scene.absorber.peak_absorbance * std::exp(-0.5 * d * d));
    }
    return t;
}

double OpticalScene::response(const SceneConfig& scene, double s) {
    return s * (1.0 + scene.nonlinearity * s / 65535.0);
}

bool OpticalScene::parse_dispersion(const std::string& text, std::vector<double>& out) {
    std::vector<double> c;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::size_t used = 0;
        try {
            c.push_back(std::stod(item, &used));
        } catch (const std::exception&) {
            return false;
        }
        // stod stops at the first character it cannot use, so "0.25x" is caught by the length
        // check; it also accepts "nan" and "inf".
        if (used != item.size() || !std::isfinite(c.back())) return false;
    }
    if (c.size() < 2 || c.size() > 4 || !(c[0] > 0) || !(c[1] > 0)) return false;
    // Assigned only after all checks, so a rejected text leaves the caller's coefficients as they
    // were.
    out = c;
    return true;
}

}  // namespace kvsim
