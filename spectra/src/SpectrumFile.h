// A saved spectrum: the values with their pixel (and wavelength) axis and a header that says
// how they were taken, as CSV that a spreadsheet or numpy reads:
//
//   # kelvane spectrum
//   # serial: "KV000001"
//   # pixels: 2048
//   # settings: {"integration_time_us": 10000, "mode": 0, ...}
//   # processing: {"average": 10, "boxcar": 1, "quantity": "counts", "dark": {...}}
//   # calibration: {"coefficients": [...], "rms_nm": 0.01, "date": "..."}
//   # time: "2026-12-19T03:30:00Z"
//   pixel,wavelength_nm,value,saturated
//   0,340.0000,1234.5,0
//
// Each header value is JSON. Darks and references are spectra saved this way: they carry
// the serial, line length and settings they were taken with, so a use under other settings
// can be refused with the difference named.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kelvane_spectra {

struct SpectrumFile {
    std::string serial;
    std::size_t pixels = 0;
    nlohmann::json settings = nlohmann::json::object();
    nlohmann::json processing = nlohmann::json::object();
    nlohmann::json calibration;  // null when not calibrated
    std::string time;            // ISO 8601, UTC
    std::vector<double> values;
    std::vector<double> wavelengths_nm;  // empty when not calibrated
    std::vector<std::uint8_t> saturated;

    // Throws std::runtime_error naming the file and the line.
    static SpectrumFile read(const std::string& path);
    // Throws std::runtime_error with the system's reason.
    void write(const std::string& path) const;
    std::string to_csv() const;

    // The header as one JSON object (what --json prints beside the values).
    nlohmann::json header() const;

    // What differs between the conditions of this spectrum and those of a measurement
    // about to use it (serial, line length and each setting), in words; empty when none.
    std::vector<std::string> differences(const std::string& serial_now, std::size_t pixels_now,
                                         const nlohmann::json& settings_now) const;
};

// The time now, as ISO 8601 in UTC to the second.
std::string utc_now();

} // namespace kelvane_spectra
