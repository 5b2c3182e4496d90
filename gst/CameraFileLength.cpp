/*
 * Asks the spectra library for a camera's file by serial and takes the line length out of the JSON
 * answer. The caller tells the outcomes apart by the fields: no path and no error means there is
 * no file, an error text means it could not be used, and a path with pixels still 0 means the file
 * gives no length.
 */
#include "CameraFileLength.h"

#include "kelvane_spectra.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace kelvane_gst {

namespace {

constexpr std::size_t kFirstSize = 4096;

// The camera file as the spectra library gives it (JSON, with its "path"), or its code.
int camera_file_text(const std::string& serial, std::string& text)
{
    std::vector<char> out(kFirstSize);
    std::size_t size = out.size();
    int code = ksp_camera_file_find(serial.c_str(), nullptr, out.data(), &size);
    // When the buffer is too small, size comes back from the first call and sets the buffer for
    // one second try. Any other code goes to the caller as it is.
    if (code == KSP_ERR_SPACE) {
        out.resize(size);
        code = ksp_camera_file_find(serial.c_str(), nullptr, out.data(), &size);
    }
    if (code == KSP_OK)
        text = out.data();
    return code;
}

} // namespace

CameraFileLength CameraFileLength::find(const std::string& serial, int max_pixels)
{
    CameraFileLength found;
    std::string text;
    const int code = camera_file_text(serial, text);
    if (code == KSP_ERR_NOT_FOUND)
        return found;
    if (code != KSP_OK) {
        found.error = ksp_last_error();
        return found;
    }
    // The library checked the file; its answer has the path and, when the file has it, the length.
    const auto file = nlohmann::json::parse(text, nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        found.error = "the spectra library's answer for the camera file of " + serial + " is not a JSON object";
        return found;
    }
    const auto path = file.find("path");
    const auto pixels = file.find("pixels");
    found.path = path != file.end() && path->is_string() ? path->get<std::string>() : serial;
    if (pixels == file.end())
        return found;
    const std::uint64_t most = static_cast<std::uint64_t>(max_pixels);
    // The type test stands first, so get never meets a string, a negative or a fractional number.
    // With max_pixels 65536, 65536 passes and 65537 is an error.
    if (!pixels->is_number_unsigned() || pixels->get<std::uint64_t>() < 1 || pixels->get<std::uint64_t>() > most)
        found.error = found.path + ": \"pixels\" is not a line length from 1 to " + std::to_string(max_pixels);
    else
        found.pixels = static_cast<int>(pixels->get<std::uint64_t>());
    return found;
}

} // namespace kelvane_gst
