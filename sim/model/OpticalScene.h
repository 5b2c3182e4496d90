// What light reaches the virtual camera's sensor behind a grating, for the spectral
// patterns: a calibration lamp's emission lines, a smooth continuum lamp, a known absorber
// in the beam, a shutter, and the sensor's response with an optional known nonlinearity.
//
// The grating's dispersion is a polynomial: the true (air) wavelength in nm of pixel p is
// C0 + C1·p + C2·p² + C3·p³. A lamp's lines come from the project's one table of reference
// lines (the same the calibration matches against), each a Gaussian of `line_fwhm_nm` with
// the table's relative intensity. Everything here is the known truth that the tests measure
// the host's processing against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvsim {

struct Absorber {
    bool present = false;
    double centre_nm = 550;
    double fwhm_nm = 40;
    double peak_absorbance = 0.5;  // -log10 of the transmission at the band's centre
};

struct SceneConfig {
    std::string lamp = "hg-ar";                               // for the lamp pattern
    std::vector<double> dispersion = {340.0, 0.25, -8e-6};     // nm at pixel p
    double line_fwhm_nm = 0.6;
    Absorber absorber;
    bool shutter_closed = false;
    // Sensor response: counts = s · (1 + nonlinearity · s / 65535), where s is the linear
    // signal above the dark level. 0: linear.
    double nonlinearity = 0;
    // Dark signal: counts per second of integration time, added to the offset; the noise
    // grows with it (see LineFormat).
    double dark_counts_per_second = 2000;
};

class OpticalScene {
public:
    // The lamp's relative emission (0 .. about 1) at each of `pixels` pixels.
    static std::vector<double> lamp(const SceneConfig& scene, uint32_t pixels);
    // A smooth continuum (a 3000 K filament's shape, 1 at its highest within the line).
    static std::vector<double> continuum(const SceneConfig& scene, uint32_t pixels);
    // The absorber's transmission at each pixel (1 without an absorber).
    static std::vector<double> transmission(const SceneConfig& scene, uint32_t pixels);
    // The sensor's counts for a linear signal s (counts above the dark level).
    static double response(const SceneConfig& scene, double s);
    // Wavelength of pixel p.
    static double wavelength(const SceneConfig& scene, double p);
    // "C0,C1[,C2[,C3]]"; false when the text is not two to four numbers or the
    // dispersion does not rise over the line.
    static bool parse_dispersion(const std::string& text, std::vector<double>& out);
};

}  // namespace kvsim
