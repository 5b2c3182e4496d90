// What the spectra of `kelvane spectrum`, `kelvane calibrate`, `kelvane capture` and the view
// need from the open camera: its camera file, its line length, the settings a spectrum
// depends on, lines taken only after the call began, and darks and references checked
// against the conditions of the measurement that uses them.
#pragma once

#include "camera/open_camera.h"
#include "camera/transfer_length.h"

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

// A camera opened for spectra: its camera file (none found: empty), its line length, and
// the transfer length its stream now has.
struct SpectralCamera {
    std::optional<kelvane_spectra::CameraFile> file;
    int pixels = 0;
    TransferLength transfer;
};

// For the open camera: finds its camera file (camera_file: --camera-file; new_file_ok: one
// that does not exist yet is no error, for a command that makes it), takes the line length
// (given_pixels, else the file's: pixels_for), and chooses the transfer length for the
// camera's line rate (transfer: as chosen before the open; none: the library's default was
// used), opening the camera again when the stream's length does not serve the rate.
SpectralCamera prepare_spectral_camera(OpenCamera& camera, const std::string& command, int given_pixels,
                                       const std::string& camera_file,
                                       std::optional<TransferLength> transfer = std::nullopt,
                                       bool new_file_ok = false);

// Before the camera is opened: given_pixels when given (above 0), else the line length in
// the camera file of the selected camera (listed, not opened). Throws the explained open
// Failure when the selection lists no camera, and a UsageError naming --pixels and the
// camera file when neither gives the length.
int pixels_before_open(const CameraSelection& selection, int given_pixels, const std::string& camera_file,
                       const std::string& command);

// The settings that a spectrum depends on, read back from the open camera:
// {"integration_time_us", "mode", "gains", "offsets"} (the Python package writes the same).
nlohmann::json settings_snapshot();

// `count` lines of `pixels` samples that the camera began after this call: the lines begun
// before it are dropped first (stale_lines.h, with one line to settle). Throws a Failure when the camera sends nothing for `stall_ms`.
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
