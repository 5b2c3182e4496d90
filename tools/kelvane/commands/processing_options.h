// The processing options that `kelvane spectrum` and `kelvane capture` share, and the chain
// they make for the open camera.
#pragma once

#include "outputs/spectrum_stage.h"

#include "CameraFile.h"
#include "ProcessingChain.h"
#include "SpectrumFile.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvane_tool {

struct ProcessingOptions {
    int average = 1;
    std::string dark;        // a saved spectrum, "electrical", or empty
    std::string reference;   // a saved spectrum, or empty
    std::string quantity = "counts";
    int boxcar = 1;
    int peaks = 0;
    bool force = false;      // darks and references taken under other conditions
    std::string camera_file; // --camera-file

    bool any() const;
};

// A command that has a --force of its own (capture: past the sensor's limits) keeps it, and
// it also covers darks and references: the command copies it into options.force.
void add_processing_options(CLI::App& command, ProcessingOptions& options, bool with_average);

// Everything a measurement is processed with, checked against the open camera.
struct Processing {
    kelvane_spectra::ChainOptions chain;
    std::optional<kelvane_spectra::CameraFile> file;
    std::optional<kelvane_spectra::SpectrumFile> dark;
    std::optional<kelvane_spectra::SpectrumFile> reference;
    std::string serial;
    nlohmann::json settings;
    // The record every saved spectrum and processed capture carries: average, boxcar,
    // quantity, dark and reference (origin, settings, time), nonlinearity.
    nlohmann::json record;
    nlohmann::json calibration;  // null when not calibrated

    std::vector<double> wavelengths() const;  // empty when not calibrated
};

// Throws a UsageError for a dark or reference that cannot be used, a quantity without a
// reference, an even boxcar width; a Failure for a damaged camera file.
Processing make_processing(const ProcessingOptions& options, int index, int pixels);

// What a capture's outputs need to make and record its spectra.
SpectraSetup spectra_setup(const Processing& processing, const ProcessingOptions& options);

} // namespace kelvane_tool
