// What the view shows of the line data: the quantity asked for on the page, through the one
// processing chain of spectra/ (ProcessingChain), with the dark and the reference taken in
// the view. Lives on the camera's thread; the server sees its state as JSON.
//
// The view's quantities, and the chain each one runs:
//   "counts"           the camera's counts as they are (no step at all);
//   "dark subtracted"  counts with the dark taken off, nonlinearity corrected;
//   "transmittance", "reflectance", "absorbance"
//                      the ratio to the reference (taken with the dark off, if one is held).
// Darks and references remember the serial, line length and settings they were taken with,
// as saved spectra do (SpectrumFile): a quantity that needs one taken under other conditions
// is refused, and while the conditions differ the view falls back to counts, with the
// difference named.
#pragma once

#include "ViewTypes.h"

#include "outputs/spectrum_stage.h"

#include "CameraFile.h"
#include "PeakFinder.h"
#include "ProcessingChain.h"
#include "SpectrumFile.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane_view {

// A change asked for on the page; each part optional.
struct ProcessingRequest {
    std::optional<std::string> quantity;
    std::optional<int> boxcar;
    std::optional<int> peaks;
};

// The values of a processed spectrum as the page gets them: NaN where the quantity has no
// value (ProcessingChain's invalid pixels).
std::vector<float> shown_values(const kelvane_spectra::Spectrum& spectrum);
// The chain that leaves lines of `pixels` samples as they are (their mean, for several).
kelvane_spectra::ChainOptions counts_chain(std::size_t pixels);

// Parses {"quantity", "boxcar", "peaks", "average"} (average is the mean window's, see
// MeanWindow); false with the reason for a bad body.
bool parse_processing(const std::string& body, ProcessingRequest& request, std::optional<int>& average,
                      std::string& problem);

// The settings a spectrum depends on, as saved spectra record them
// ({"integration_time_us", "mode", "gains", "offsets"}, as settings_snapshot() reads them).
nlohmann::json spectral_settings(const CameraSettings& settings);

class ViewProcessing {
public:
    static constexpr int kMaxPeaks = 100;
    static constexpr int kDefaultPeaks = 10;

    // The view's quantity names, in the order the page lists them.
    static const std::vector<std::string>& quantities();

    void set_camera(const std::string& serial, std::size_t pixels,
                    const std::optional<kelvane_spectra::CameraFile>& file);
    // The settings read back from the camera: darks and references are held against them.
    void set_settings(const CameraSettings& settings);

    // Applies what the request holds; false with the reason (nothing changed) when the
    // quantity is unknown or needs a dark or reference that is missing or was taken under
    // other conditions.
    bool apply(const ProcessingRequest& request, std::string& problem);

    // The chain of what is shown now.
    kelvane_spectra::ChainOptions shown_chain() const;
    // The chain a dark (raw counts) or a reference (the dark off when one is held under the
    // settings now, nonlinearity corrected, boxcar) is taken with.
    kelvane_spectra::ChainOptions dark_chain() const;
    kelvane_spectra::ChainOptions reference_chain() const;

    // A dark or reference from the spectrum of `lines` lines taken with its chain.
    void keep_dark(const kelvane_spectra::Spectrum& spectrum);
    void keep_reference(const kelvane_spectra::Spectrum& spectrum);
    void clear_dark();
    void clear_reference();
    const std::optional<kelvane_spectra::SpectrumFile>& dark() const { return dark_; }

    // The quantity shown (the one asked for, or counts while that one cannot be made).
    const std::string& shown() const { return shown_; }
    std::string unit() const;
    int peaks() const { return peaks_; }
    // Peaks of a shown spectrum as JSON (pixel, wavelength_nm, fwhm_pixels, fwhm_nm, height).
    nlohmann::json find_peaks(const kelvane_spectra::Spectrum& spectrum) const;

    std::vector<double> wavelengths() const;  // empty when not calibrated
    nlohmann::json calibration() const;       // null when not calibrated
    // {"wavelength_nm": [...] | null, "calibration": {...} | null}
    nlohmann::json axis_json() const;
    // {"quantity", "asked", "unit", "average", "boxcar", "peaks", "dark", "reference", "problem"}
    nlohmann::json status_json(int average) const;
    // The record a saved spectrum carries: average, boxcar, quantity (the chain's), dark and
    // reference (origin, settings, time), nonlinearity.
    nlohmann::json record(int average) const;
    // What a recording started now makes of its lines: spectra of `average` lines through the
    // shown chain, with their peaks, the axis and the records a processed capture carries.
    kelvane_tool::SpectraSetup recording_spectra(int average) const;
    // The saved spectrum of one shown spectrum, with every header field.
    kelvane_spectra::SpectrumFile spectrum_file(const kelvane_spectra::Spectrum& spectrum, int average) const;

private:
    kelvane_spectra::ChainOptions corrected_chain(bool with_dark) const;
    std::string stale(const std::optional<kelvane_spectra::SpectrumFile>& held, const char* what) const;
    kelvane_spectra::SpectrumFile taken(const kelvane_spectra::Spectrum& spectrum) const;
    // Why `quantity` cannot be shown now, or "".
    std::string cannot_show(const std::string& quantity) const;
    std::vector<std::string> differences(const std::optional<kelvane_spectra::SpectrumFile>& held) const;
    void update_shown();

    std::string serial_;
    std::size_t pixels_ = 0;
    std::optional<kelvane_spectra::CameraFile> file_;
    nlohmann::json settings_ = nlohmann::json::object();
    std::string asked_ = "counts";
    std::string shown_ = "counts";
    std::string problem_;
    int boxcar_ = 1;
    int peaks_ = kDefaultPeaks;
    std::optional<kelvane_spectra::SpectrumFile> dark_;
    std::optional<kelvane_spectra::SpectrumFile> reference_;
    std::uint64_t dark_number_ = 0;     // counts the darks kept
    std::uint64_t reference_dark_ = 0;  // the dark the reference was taken with; 0: none
};

} // namespace kelvane_view
