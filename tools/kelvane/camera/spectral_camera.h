// What the spectra of `kelvane spectrum`, `kelvane calibrate`, `kelvane capture` and the view
// need from the open camera: its camera file, its line length, the settings a spectrum
// depends on, lines taken only after the call began, and darks and references checked
// against the conditions of the measurement that uses them.
#pragma once

#include "CameraFile.h"
#include "ProcessingChain.h"
#include "SpectrumFile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane_tool {

// The camera file of the camera at list index `index` (`override_path`: --camera-file), or
// none. Throws a Failure naming the file and the field of a damaged one.
std::optional<kelvane_spectra::CameraFile> camera_file_for(int index, const std::string& override_path);

// --pixels when given, else the camera file's; throws a UsageError naming both otherwise.
int pixels_for(int given, const std::optional<kelvane_spectra::CameraFile>& file, const std::string& command);

// The settings that a spectrum depends on, read back from the open camera:
// {"integration_time_us", "mode", "gains", "offsets"} (the Python package writes the same).
nlohmann::json settings_snapshot();

// `count` lines of `pixels` samples that the camera began after this call: the bytes stored
// in the ring buffer and the transfer under way (transfer_length) are dropped in whole
// lines, and one line more. Throws a Failure when the camera sends nothing for `stall_ms`.
std::vector<std::uint16_t> read_fresh_lines(int pixels, int count, int transfer_length, unsigned int stall_ms = 5000);

// A saved spectrum to use as the dark or reference (`what`) of a measurement with these
// conditions. Throws a UsageError naming every condition that differs, unless forced, and
// one that is no spectrum of counts.
kelvane_spectra::SpectrumFile load_checked(const std::string& path, const std::string& what,
                                          const std::string& serial, int pixels, const nlohmann::json& settings,
                                          bool force);

// The calibration a saved spectrum records: coefficients, rms_nm, date, lamp and the camera
// file; null without a calibration.
nlohmann::json calibration_record(const std::optional<kelvane_spectra::CameraFile>& file);

// The `count` highest peaks of a spectrum (values that are no number count as 0; its
// saturation marks go with it) as JSON: pixel, fwhm_pixels, height, saturated, and
// wavelength_nm and fwhm_nm from the camera file's calibration (null without one).
nlohmann::json spectrum_peaks(const kelvane_spectra::Spectrum& spectrum, int count,
                              const std::optional<kelvane_spectra::CameraFile>& file);

} // namespace kelvane_tool
