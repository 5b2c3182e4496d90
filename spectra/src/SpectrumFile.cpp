/*
 * Saves a spectrum as "# key: value" header lines followed by a CSV table, and reads it back
 * strictly. write() stores what to_csv() builds from header() and the value arrays. read() goes
 * the other way: it checks the first line, gathers the header values, lets the column row decide
 * whether wavelengths are present, then takes the rows in pixel order, throwing with path and line
 * at the first thing that does not fit. differences() compares the conditions held in a spectrum
 * with those of a new measurement.
 */
#include "SpectrumFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvane_spectra {

using nlohmann::json;

namespace {

const char* const kMagic = "# kelvane spectrum";

std::string number_text(double v, int precision)
{
    // Infinities are written as "nan" too, so they come back from read() as NaN.
    if (!std::isfinite(v))
        return "nan";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", precision, v);
    return buffer;
}

[[noreturn]] void bad(const std::string& path, int line, const std::string& problem)
{
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + problem);
}

double parse_number(const std::string& text, const std::string& path, int line)
{
    if (text == "nan")
        return std::nan("");
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        bad(path, line, "\"" + text + "\" is not a number");
    }
    // stod stops at the first character it cannot use and reports how many it took: "12x" gives 2
    // of 3 and is refused here. Text with no number at all, or one out of range, throws and is
    // caught above.
    if (used != text.size())
        bad(path, line, "\"" + text + "\" is not a number");
    return v;
}

} // namespace

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's struct, whereas gmtime returns a shared static one that another
    // thread could overwrite.
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

json SpectrumFile::header() const
{
    return {{"serial", serial}, {"pixels", pixels}, {"settings", settings}, {"processing", processing},
            {"calibration", calibration}, {"time", time}};
}

std::string SpectrumFile::to_csv() const
{
    std::ostringstream out;
    out << kMagic << "\n";
    const json h = header();
    // The keys are listed by hand to fix their order in the file, as a json object iterates
    // alphabetically. dump() escapes line breaks inside strings, so each value stays on its one
    // line.
    for (const char* key : {"serial", "pixels", "settings", "processing", "calibration", "time"})
        out << "# " << key << ": " << h[key].dump() << "\n";
    // The wavelength column is written only when there is exactly one wavelength per value;
    // otherwise the table falls back to three columns.
    const bool axis = wavelengths_nm.size() == values.size() && !values.empty();
    out << (axis ? "pixel,wavelength_nm,value,saturated\n" : "pixel,value,saturated\n");
    for (std::size_t i = 0; i < values.size(); ++i) {
        out << i << ",";
        if (axis)
            out << number_text(wavelengths_nm[i], 4) << ",";
        out << number_text(values[i], 6) << "," << (i < saturated.size() && saturated[i] ? 1 : 0) << "\n";
    }
    return out.str();
}

void SpectrumFile::write(const std::string& path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << to_csv();
    // Flushed before the test so that an error in writing buffered data, such as a full disk, is
    // seen here. A failed open leaves the stream in a failed state and is caught by the same test.
    out.flush();
    if (!out)
        throw std::runtime_error("writing " + path + " failed: " + std::strerror(errno));
}

SpectrumFile SpectrumFile::read(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    SpectrumFile f;
    std::string row;
    int line = 1;
    if (!std::getline(in, row) || row != kMagic)
        bad(path, line, "not a spectrum saved by kelvane (its first line is not \"" + std::string(kMagic) + "\")");
    json h = json::object();
    std::vector<std::string> columns;
    while (std::getline(in, row)) {
        ++line;
        // The first row that does not start with "# " ends the header and is taken as the column
        // row.
        if (row.rfind("# ", 0) == 0) {
            // The first ": " splits key from value, so the JSON may contain more of them. In '#
            // serial: "KV000001"' the colon is at 8, the key is the 6 characters from 2, and the
            // value starts at 10. A repeated key keeps its last value.
            const auto colon = row.find(": ");
            if (colon == std::string::npos)
                bad(path, line, "a header line is \"# key: value\"");
            const json value = json::parse(row.substr(colon + 2), nullptr, false);
            if (value.is_discarded())
                bad(path, line, "the value of " + row.substr(2, colon - 2) + " is not JSON");
            h[row.substr(2, colon - 2)] = value;
            continue;
        }
        std::istringstream fields(row);
        for (std::string c; std::getline(fields, c, ',');)
            columns.push_back(c);
        break;
    }
    const bool axis = columns == std::vector<std::string>{"pixel", "wavelength_nm", "value", "saturated"};
    if (!axis && columns != std::vector<std::string>{"pixel", "value", "saturated"})
        bad(path, line, "expected the columns pixel,[wavelength_nm,]value,saturated");
    try {
        f.serial = h.value("serial", std::string());
        f.pixels = h.value("pixels", std::size_t{0});
        f.settings = h.value("settings", json::object());
        f.processing = h.value("processing", json::object());
        f.calibration = h.value("calibration", json());
        f.time = h.value("time", std::string());
    } catch (const json::exception&) {
        bad(path, 1, "a header value has the wrong type");
    }
    while (std::getline(in, row)) {
        ++line;
        if (row.empty())
            continue;
        std::vector<std::string> cells;
        std::istringstream fields(row);
        for (std::string c; std::getline(fields, c, ',');)
            cells.push_back(c);
        // Splitting with getline drops an empty last cell, so "0,1.5," yields two cells and is
        // refused here.
        if (cells.size() != columns.size())
            bad(path, line, "expected " + std::to_string(columns.size()) + " values");
        // The pixel cell must equal the number of values read so far, which catches gaps, repeats
        // and reordered rows: after three rows the next must say 3.
        if (parse_number(cells[0], path, line) != static_cast<double>(f.values.size()))
            bad(path, line, "pixel " + cells[0] + " out of order");
        if (axis)
            f.wavelengths_nm.push_back(parse_number(cells[1], path, line));
        f.values.push_back(parse_number(cells[axis ? 2 : 1], path, line));
        f.saturated.push_back(cells.back() == "1" ? 1 : 0);
    }
    // A header count of 0, or none, skips this check, and the number of rows then becomes the
    // pixel count.
    if (f.pixels && f.values.size() != f.pixels)
        bad(path, line, "the header says " + std::to_string(f.pixels) + " pixels, the file holds " +
                            std::to_string(f.values.size()));
    f.pixels = f.values.size();
    return f;
}

std::vector<std::string> SpectrumFile::differences(const std::string& serial_now, std::size_t pixels_now,
                                                   const json& settings_now) const
{
    std::vector<std::string> out;
    if (serial != serial_now)
        out.push_back("serial " + serial_now + " now, " + serial + " then");
    if (pixels != pixels_now)
        out.push_back(std::to_string(pixels_now) + " pixels now, " + std::to_string(pixels) + " then");
    // An object serves as a sorted set of the keys from both sides, so each setting is compared
    // once. One present on a single side is compared with null and reads, for example, "mode 1
    // now, null then".
    json keys = json::object();
    for (const auto& item : settings.items())
        keys[item.key()] = true;
    for (const auto& item : settings_now.items())
        keys[item.key()] = true;
    for (const auto& item : keys.items()) {
        const json then = settings.value(item.key(), json());
        const json now = settings_now.value(item.key(), json());
        if (then != now)
            out.push_back(item.key() + " " + now.dump() + " now, " + then.dump() + " then");
    }
    return out;
}

} // namespace kelvane_spectra
