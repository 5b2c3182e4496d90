// The spectra classes' options and results as JSON: what the C face takes and gives, and
// what the tool prints with --json, in one place.
#pragma once

#include "LampLines.h"
#include "PeakFinder.h"
#include "ProcessingChain.h"
#include "WavelengthCalibration.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane_spectra {

class OptionsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct CalibrationRequest {
    PeakOptions peaks;
    CalibrationOptions fit;
    std::vector<LampLine> lines;
};

// A built-in lamp by name, else a lamp file by path. Throws OptionsError for an empty name,
// std::runtime_error for a file that cannot be read.
std::vector<LampLine> lamp_lines_named(const std::string& lamp);

// Each throws OptionsError naming the option that is wrong.
ChainOptions chain_options_from_json(const std::string& text);
PeakOptions peak_options_from_json(const std::string& text);
CalibrationRequest calibration_request_from_json(const std::string& text);

nlohmann::json peaks_to_json(const std::vector<Peak>& peaks);
nlohmann::json calibration_to_json(const Calibration& calibration, std::size_t pixels);

} // namespace kelvane_spectra
