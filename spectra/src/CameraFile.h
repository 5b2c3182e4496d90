// What the host knows about one instrument, kept in one JSON file per camera serial:
// the line length, the wavelength calibration, an optional nonlinearity correction and the
// masked (dark) pixels. The camera itself knows none of it.
//
// Looked up as $XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json (XDG_CONFIG_HOME defaults to
// ~/.config), then /etc/kelvane/cameras/SERIAL.json. A file that exists but cannot be read
// or holds a wrong field is an error that names the file and the field, never a default.
#pragma once

#include "Polynomial.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvane_spectra {

class CameraFileError : public std::runtime_error {
public:
    CameraFileError(const std::string& file, const std::string& field, const std::string& problem);
    const std::string& file() const { return file_; }
    const std::string& field() const { return field_; }

private:
    std::string file_;
    std::string field_;
};

struct CalibrationLine {
    double pixel;
    double reference_nm;
};

struct WavelengthSection {
    std::vector<double> coefficients;  // nm at pixel p = c0 + c1·p + c2·p² + ...
    std::pair<double, double> pixel_range{0, 0};
    double rms_nm = 0;
    std::string lamp;
    std::vector<CalibrationLine> lines;
    std::string date;  // ISO 8601, UTC

    Polynomial axis() const { return Polynomial(coefficients); }
};

struct CameraFile {
    std::string path;  // where it was read from; empty when none was found
    std::string serial;
    std::optional<std::size_t> pixels;
    std::optional<WavelengthSection> wavelength;
    std::vector<double> nonlinearity;  // relative response at a count level, see ProcessingChain
    std::vector<std::pair<std::size_t, std::size_t>> dark_pixels;  // [first, end)

    // Parses `text` (the contents of `path`). Throws CameraFileError.
    static CameraFile parse(const std::string& text, const std::string& path);
    // Reads and parses `path`. Throws CameraFileError.
    static CameraFile read(const std::string& path);
    // The file for `serial`: `override_path` when given, else the first of the search
    // paths that exists; nullopt when there is none. Throws CameraFileError for a file
    // that exists but is damaged.
    static std::optional<CameraFile> find(const std::string& serial, const std::string& override_path = {});
    // The paths find() looks at, in order.
    static std::vector<std::string> search_paths(const std::string& serial);

    // The file as JSON text (the format parse() reads).
    std::string to_json() const;
    // Writes to_json() to `target` through a temporary file in the same folder and a
    // rename, creating the folders. Throws std::runtime_error with the system's reason.
    void write(const std::string& target) const;
};

} // namespace kelvane_spectra
