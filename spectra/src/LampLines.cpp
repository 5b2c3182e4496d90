/*
 * Holds the emission lines of mercury, argon and neon and hands them out by lamp name, or reads a
 * list of the same shape from a text file. The named lists sit in a table that is built on the
 * first lookup and constant afterwards, and callers receive copies they may change. An unknown
 * name is an ordinary empty result, while a file that cannot be opened, has a bad row or holds no
 * lines throws.
 */
#include "LampLines.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kelvane_spectra {

namespace {

// Air wavelengths (nm) of the widely used reference lines. The intensities are rough
// relative heights as a small grating spectrometer shows them; the calibration does not
// use them, the virtual camera's lamp draws its lines with them.
const std::vector<LampLine> kMercury = {
    {253.652, 0.60}, {296.728, 0.10}, {302.150, 0.08}, {313.155, 0.25}, {334.148, 0.05}, {365.015, 0.45},
    {404.656, 0.50}, {407.783, 0.08}, {435.833, 1.00}, {546.074, 0.90}, {576.960, 0.30}, {579.066, 0.32},
};
const std::vector<LampLine> kArgon = {
    {696.543, 0.35}, {706.722, 0.30}, {714.704, 0.10}, {727.294, 0.20}, {738.398, 0.30}, {750.387, 0.70},
    {751.465, 0.55}, {763.511, 1.00}, {772.376, 0.35}, {794.818, 0.40}, {800.616, 0.45}, {801.479, 0.35},
    {810.369, 0.50}, {811.531, 0.90}, {826.452, 0.45}, {842.465, 0.55}, {852.144, 0.20}, {866.794, 0.12},
    {912.297, 0.60}, {922.450, 0.30},
};
const std::vector<LampLine> kNeon = {
    {540.056, 0.30}, {585.249, 0.80}, {588.190, 0.35}, {594.483, 0.45}, {597.553, 0.15}, {603.000, 0.20},
    {607.434, 0.35}, {609.616, 0.40}, {614.306, 0.60}, {616.359, 0.25}, {621.728, 0.20}, {626.650, 0.40},
    {630.479, 0.25}, {633.443, 0.50}, {638.299, 0.55}, {640.225, 1.00}, {650.653, 0.60}, {653.288, 0.25},
    {659.895, 0.35}, {667.828, 0.40}, {671.704, 0.30}, {692.947, 0.35}, {703.241, 0.45}, {717.394, 0.15},
    {724.517, 0.30}, {743.890, 0.15},
};

// Taking a by value lets the append work on a copy, so the constant tables stay as they are.
// Nothing is sorted or merged: hg-ar comes out ascending because mercury ends at 579.066 and argon
// starts at 696.543.
std::vector<LampLine> joined(std::vector<LampLine> a, const std::vector<LampLine>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::map<std::string, std::vector<LampLine>>& lamps()
{
    static const std::map<std::string, std::vector<LampLine>> table = {
        {"hg", kMercury}, {"ar", kArgon}, {"ne", kNeon}, {"hg-ar", joined(kMercury, kArgon)}};
    return table;
}

} // namespace

std::optional<std::vector<LampLine>> LampLines::builtin(const std::string& lamp)
{
    const auto it = lamps().find(lamp);
    if (it == lamps().end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> LampLines::names()
{
    std::vector<std::string> n;
    // The map iterates in key order, so the names come out as ar, hg, hg-ar, ne.
    for (const auto& entry : lamps())
        n.push_back(entry.first);
    return n;
}

std::vector<LampLine> LampLines::read_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read the lamp file " + path);
    std::vector<LampLine> lines;
    std::string row;
    // Blank and comment rows are counted too, so the number in an error message is the row's place
    // in the file.
    for (int number = 1; std::getline(in, row); ++number) {
        const auto hash = row.find('#');
        if (hash != std::string::npos)
            row.erase(hash);
        std::istringstream fields(row);
        // The intensity starts at 1, which is what a row with a wavelength alone keeps.
        LampLine line{0, 1};
        if (!(fields >> line.wavelength_nm)) {
            // Only a row with nothing left after the comment is cut may be skipped; the \r covers
            // files with Windows line ends.
            if (row.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not a wavelength in nm");
        }
        std::string rest;
        if (fields >> rest) {
            std::istringstream intensity(rest);
            // The second read from fields succeeds only if a third word exists, so "546.074 0.9 x"
            // is refused.
            if (!(intensity >> line.relative_intensity) || (fields >> rest))
                throw std::runtime_error(path + ":" + std::to_string(number) +
                                         ": expected WAVELENGTH_NM [RELATIVE_INTENSITY]");
        }
        // The negated comparison refuses zero and negative values, and would refuse a NaN as well,
        // which <= 0 would let through.
        if (!(line.wavelength_nm > 0) || !(line.relative_intensity > 0))
            throw std::runtime_error(path + ":" + std::to_string(number) + ": values must be positive");
        lines.push_back(line);
    }
    if (lines.empty())
        throw std::runtime_error("the lamp file " + path + " holds no lines");
    return lines;
}

} // namespace kelvane_spectra
