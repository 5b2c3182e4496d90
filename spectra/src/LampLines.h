// Reference emission lines of the calibration lamps, air wavelengths in nm, with a rough
// relative intensity (the brightest line of a lamp is 1). The one copy in the project: the
// calibration matches against these and the virtual camera's lamp draws them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane_spectra {

struct LampLine {
    double wavelength_nm;
    double relative_intensity;
};

class LampLines {
public:
    // "hg", "ar", "ne" or "hg-ar"; nullopt for any other name.
    static std::optional<std::vector<LampLine>> builtin(const std::string& lamp);
    static std::vector<std::string> names();
    // A file of lines: one line per row, "WAVELENGTH_NM [RELATIVE_INTENSITY]", '#' starts a
    // comment. Throws std::runtime_error naming the file and the row on a bad row.
    static std::vector<LampLine> read_file(const std::string& path);
};

} // namespace kelvane_spectra
