// The processing of a capture's lines into spectra: every `average` lines that complete go
// through the one processing chain (ProcessingChain.h) into one spectrum, with its peaks,
// for the outputs that record spectra beside the lines (HDF5). Lines after the last whole
// group are not processed. It runs on the capture's data path, in the thread that feeds the
// outputs: every buffer is allocated when it is made, none per line or per spectrum.
#pragma once

#include "PeakFinder.h"
#include "Polynomial.h"
#include "ProcessingChain.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane_tool {

// What spectra a capture makes, and how, for the outputs to lay out and record.
struct SpectraSetup {
    kelvane_spectra::ChainOptions chain;
    std::size_t average = 1;              // lines per spectrum
    std::size_t peaks = 0;                // the highest K peaks of each spectrum; 0: none
    kelvane_spectra::Polynomial axis;     // pixel to nm; empty: not calibrated
    std::vector<double> wavelengths_nm;   // the axis at each pixel; empty: not calibrated
    // The processing record (average, boxcar, quantity, dark and reference with their
    // origin, settings and time, nonlinearity) and the calibration (coefficients, rms_nm,
    // date, lamp, file; null when not calibrated), as `kelvane spectrum` saves them.
    nlohmann::json record;
    nlohmann::json calibration;
};

// One peak of a processed spectrum; a spectrum with fewer than K peaks has rows of NaN.
struct SpectrumPeak {
    double pixel;
    double wavelength_nm;  // NaN when not calibrated
    double fwhm_pixels;
    double fwhm_nm;        // NaN when not calibrated
    double height;
    std::uint8_t saturated;
};

// Bits of a processed spectrum's mask.
constexpr std::uint8_t kMaskSaturated = 1;  // a line behind the value reached the saturation level
constexpr std::uint8_t kMaskInvalid = 2;    // the ratio has no value (reference not above zero)

struct ProcessedSpectrum {
    std::uint64_t first_line = 0;      // index of the first capture line behind it
    std::vector<double> values;        // pixels
    std::vector<std::uint8_t> mask;    // pixels: kMaskSaturated | kMaskInvalid
    std::vector<SpectrumPeak> peaks;   // K rows
};

class SpectrumStage {
public:
    // Throws std::invalid_argument when the chain's options do not fit together.
    explicit SpectrumStage(const SpectraSetup& setup);

    // Adds one line; true when it completed a spectrum, which spectrum() then holds.
    bool add_line(const std::uint16_t* samples);
    const ProcessedSpectrum& spectrum() const { return out_; }

private:
    void find_peaks();

    kelvane_spectra::ProcessingChain chain_;
    std::size_t average_;
    kelvane_spectra::PeakFinder finder_;
    kelvane_spectra::Polynomial axis_;
    kelvane_spectra::Spectrum spectrum_;
    ProcessedSpectrum out_;
    std::vector<double> finite_;  // the values the peaks are looked for in: NaN as 0
    std::vector<kelvane_spectra::Peak> found_;
    std::vector<double> scratch_;
    std::uint64_t lines_ = 0;
};

} // namespace kelvane_tool
