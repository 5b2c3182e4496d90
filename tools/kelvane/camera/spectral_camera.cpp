/*
 * Prepares an open camera for spectra and supplies what a measurement needs around it. The line
 * length is settled first, from the option or the camera file, because the transfer length, the
 * dropping of stale lines and the assembling of samples all count in lines of that size. Fresh
 * lines are read by discarding what was already under way and then assembling the stream that
 * follows. Saved spectra are compared with the present serial number, line length and settings
 * before use, and peaks get wavelengths when the camera file holds a calibration.
 */
#include "camera/spectral_camera.h"

#include "camera/camera_settings.h"
#include "camera/errors.h"
#include "camera/line_assembler.h"
#include "camera/stale_lines.h"
#include "kelvane.h"
#include "kelvane_limits.h"

#include "PeakFinder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace kelvane_tool {

using nlohmann::json;
using kelvane_spectra::CameraFile;
using kelvane_spectra::SpectrumFile;

std::optional<CameraFile> camera_file_for(int index, const std::string& override_path)
{
    const char* serial = ls_getserialnumber(index);
    try {
        // A null serial number is replaced first, since a std::string cannot be built from a null
        // pointer.
        return CameraFile::find(serial ? serial : "", override_path);
    } catch (const kelvane_spectra::CameraFileError& e) {
        throw Failure(std::string("camera file ") + e.what());
    }
}

int pixels_for(int given, const std::optional<CameraFile>& file, const std::string& command)
{
    if (given > 0)
        return given;
    if (file && file->pixels)
        return static_cast<int>(*file->pixels);
    throw UsageError(command + ": the line length is unknown: give --pixels, or write \"pixels\" into the camera's "
                               "file (" + (file ? file->path : std::string("none found")) + ")");
}

int pixels_before_open(const CameraSelection& selection, int given_pixels, const std::string& camera_file,
                       const std::string& command)
{
    if (given_pixels > 0)
        return given_pixels;
    // The device count and serial numbers used below come from the device list, so it is refreshed
    // before they are asked for.
    ls_enumdevices();
    int index = selection.index;
    if (selection.by_serial) {
        // Stays -1 when no serial number matches, which sends the selection into the range check
        // below.
        index = -1;
        for (int i = 0; i < ls_devicecount(); ++i)
            if (const char* serial = ls_getserialnumber(i); serial && selection.serial == serial)
                index = i;
    }
    if (index < 0 || index >= ls_devicecount()) {
        // The constructor throws the explained Failure. Should the open succeed after all, the
        // index it found is used, and the camera is closed again at the end of this block, before
        // the camera file is looked up.
        OpenCamera fails(selection);  // explains why the camera cannot be found
        index = fails.index();
    }
    return pixels_for(0, camera_file_for(index, camera_file), command);
}

json settings_snapshot()
{
    auto values = [](Setting setting) {
        json out = json::array();
        for (const HeldValue& v : read_setting(setting)) {
            // The result code is checked before the value is used, so a failed read does not end
            // up in the snapshot as a setting.
            check(v.code, "reading the " + v.what);
            out.push_back(v.value);
        }
        return out;
    };
    return {{"integration_time_us", values(Setting::integration_time)[0]},
            {"mode", values(Setting::mode)[0]},
            {"gains", values(Setting::gain)},
            {"offsets", values(Setting::offset)}};
}

SpectralCamera prepare_spectral_camera(OpenCamera& camera, const std::string& command, int given_pixels,
                                       const std::string& camera_file, std::optional<TransferLength> transfer,
                                       bool new_file_ok)
{
    SpectralCamera c;
    std::error_code ec;
    // The lookup is skipped just for a named file that may be new and does not exist yet. With the
    // error code passed in, exists() reports a file system error as false instead of throwing.
    if (!new_file_ok || camera_file.empty() || std::filesystem::exists(camera_file, ec))
        c.file = camera_file_for(camera.index(), camera_file);
    c.pixels = pixels_for(given_pixels, c.file, command);
    const int line_bytes = 2 * c.pixels;
    // The two zeros mean no given length and no known integration time, which yields the library's
    // default and leaves the choice to the step after the open. A transfer handed in has to
    // describe the stream as it was opened, since that is what gets judged next.
    c.transfer = transfer ? *transfer : transfer_length_before_open(0, 0, line_bytes);
    // On true, c.transfer already holds the new length, and the stream has to be opened again to
    // match it.
    if (transfer_length_after_open(c.transfer, line_bytes))
        camera.reopen(c.transfer.length);
    return c;
}

std::vector<std::uint16_t> read_fresh_lines(int pixels, int count, int transfer_length, unsigned int stall_ms)
{
    const std::uint64_t line_bytes = 2ull * static_cast<std::uint64_t>(pixels);
    const std::string stall = "no line data from the camera for " + std::to_string(stall_ms / 1000) + " s";
    // Whole lines are dropped, so the first byte read afterwards begins a line and the assembler
    // can start there without searching.
    drop_stale_lines(lines_begun_before_now(line_bytes, transfer_length, 1), line_bytes, stall_ms / 1000.0, nullptr,
                     stall);
    const std::size_t wanted = static_cast<std::size_t>(pixels) * static_cast<std::size_t>(count);
    std::vector<std::uint16_t> lines;
    lines.reserve(wanted);
    LineAssembler assembler(pixels);
    std::vector<std::uint8_t> buffer(1 << 16);
    auto last = std::chrono::steady_clock::now();
    while (lines.size() < wanted) {
        // The short wait lets the stall check below run about ten times a second while no data
        // comes.
        ls_waitforpipe(100);
        const int got = ls_getpipe(buffer.data(), static_cast<int>(buffer.size()));
        if (got < 0)
            check(got, "reading the line data");
        if (got == 0) {
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(stall_ms))
                throw Failure(stall);
            continue;
        }
        last = std::chrono::steady_clock::now();
        assembler.feed(buffer.data(), static_cast<std::size_t>(got), [&](const std::uint16_t* samples) {
            // One read can complete more lines than are still wanted. With 2048 pixels a line has
            // 4096 bytes, so a full buffer of 65536 bytes holds 16 lines; if 10 are wanted, the
            // other 6 are discarded.
            if (lines.size() < wanted)
                lines.insert(lines.end(), samples, samples + pixels);
        });
    }
    return lines;
}

SpectrumFile load_checked(const std::string& path, const std::string& what, const std::string& serial, int pixels,
                          const json& settings, bool force)
{
    SpectrumFile file;
    try {
        file = SpectrumFile::read(path);
    } catch (const std::runtime_error& e) {
        throw UsageError(std::string("--") + what + ": " + e.what());
    }
    // A file that does not name its quantity is taken to hold counts.
    const std::string quantity = file.processing.value("quantity", std::string("counts"));
    if (quantity != "counts")
        throw UsageError("--" + what + " " + path + " holds " + quantity + ", not counts");
    // The differences are gathered even when forced, but they stop the command just when force is
    // off.
    const auto differences = file.differences(serial, static_cast<std::size_t>(pixels), settings);
    if (!differences.empty() && !force) {
        std::string text;
        for (const auto& d : differences)
            text += (text.empty() ? "" : "; ") + d;
        throw UsageError("--" + what + " " + path + " was taken under other conditions: " + text +
                         " (--force uses it anyway)");
    }
    return file;
}

json calibration_record(const std::optional<CameraFile>& file)
{
    if (!file || !file->wavelength)
        return nullptr;
    const auto& w = *file->wavelength;
    return {{"coefficients", w.coefficients}, {"rms_nm", w.rms_nm}, {"date", w.date}, {"lamp", w.lamp},
            {"file", file->path}};
}

json spectrum_peaks(const kelvane_spectra::Spectrum& spectrum, int count, const std::optional<CameraFile>& file)
{
    namespace ks = kelvane_spectra;
    ks::PeakOptions options;
    options.max_peaks = static_cast<std::size_t>(count);
    std::vector<double> finite(spectrum.values);
    // Values that are not finite become 0 in a copy instead of being removed, so positions in it
    // remain pixel numbers.
    for (double& v : finite)
        v = std::isfinite(v) ? v : 0.0;
    const std::vector<bool> saturated(spectrum.saturated.begin(), spectrum.saturated.end());
    // The marks are passed on when there is one for each value; otherwise the finder gets none.
    const auto peaks = ks::PeakFinder(options).find(finite, saturated.size() == finite.size() ? &saturated : nullptr);
    const bool calibrated = file && file->wavelength;
    const ks::Polynomial axis = calibrated ? file->wavelength->axis() : ks::Polynomial();
    json out = json::array();
    for (const ks::Peak& peak : peaks) {
        json entry = {{"pixel", peak.pixel}, {"fwhm_pixels", peak.fwhm_pixels}, {"height", peak.height},
                      {"saturated", peak.saturated}, {"wavelength_nm", nullptr}, {"fwhm_nm", nullptr}};
        if (calibrated) {
            entry["wavelength_nm"] = axis(peak.pixel);
            // The width is converted with the slope of the wavelength axis at the peak: 4 pixels
            // at -0.5 nm per pixel give 2 nm. The absolute value keeps the width positive where
            // the wavelength falls with rising pixel number.
            entry["fwhm_nm"] = std::abs(axis.slope(peak.pixel)) * peak.fwhm_pixels;
        }
        out.push_back(entry);
    }
    return out;
}

} // namespace kelvane_tool
