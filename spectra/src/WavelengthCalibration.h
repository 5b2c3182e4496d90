// Wavelength calibration from a lamp: the lamp's peaks matched to its reference lines and
// a pixel-to-wavelength polynomial fitted through the matches.
//
// The match needs only a rough idea of the axis (the wavelengths at the first and last
// pixel, up to about 10 % off): every pair of peaks and pair of reference lines proposes a
// straight axis, the one that explains the most peaks wins, and the polynomial is then
// fitted and the matching redone with it until the set of matches no longer changes.
#pragma once

#include "LampLines.h"
#include "PeakFinder.h"
#include "Polynomial.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvane_spectra {

struct MatchedLine {
    double pixel;
    double reference_nm;
    double fitted_nm;
    double residual_nm;  // fitted - reference
};

struct CalibrationOptions {
    int order = 3;
    double guess_first_nm = 0;   // rough wavelength at pixel 0
    double guess_last_nm = 0;    // rough wavelength at the last pixel
    // How far off either end of the guess may be, as a fraction of its span (so the guessed
    // dispersion may be off by twice as much).
    double guess_tolerance = 0.12;
    double max_rms_nm = 0.5;     // a fit worse than this is refused
};

struct Calibration {
    Polynomial axis;  // wavelength in nm of a pixel
    double rms_nm = 0;
    double max_residual_nm = 0;
    std::vector<MatchedLine> lines;
    std::vector<Peak> saturated;  // left out
};

struct CalibrationResult {
    std::optional<Calibration> calibration;
    std::string refusal;  // why there is no calibration, in plain words
};

class WavelengthCalibration {
public:
    static CalibrationResult fit(const std::vector<Peak>& peaks, const std::vector<LampLine>& reference,
                                 std::size_t pixels, const CalibrationOptions& options);
};

} // namespace kelvane_spectra
