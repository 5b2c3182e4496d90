/*
 * Loads, checks, locates and saves the JSON file that describes one camera. find() takes an
 * explicit path or the first existing candidate from search_paths(), read() loads its text, and
 * parse() turns that into a CameraFile. Parsing is strict: an unknown top-level or wavelength key,
 * a wrong type or a value out of range throws a CameraFileError naming the file and the field. In
 * the other direction, write() saves the text from to_json() through a temporary file and a
 * rename.
 */
#include "CameraFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace kelvane_spectra {

using nlohmann::json;

namespace {

// 1048576, the upper limit both for the pixel count and for the ends of dark ranges.
constexpr std::size_t kMaxPixels = 1 << 20;

// Typed access to JSON values. Each helper returns the checked value or throws through fail(), so
// callers need no error handling of their own. The field argument is the dotted path shown to the
// user, such as wavelength.lines[0].pixel.
class Fields {
public:
    Fields(const std::string& path) : path_(path) {}

    [[noreturn]] void fail(const std::string& field, const std::string& problem) const
    {
        throw CameraFileError(path_, field, problem);
    }

    // Integers are accepted and converted, so 5 reads as 5.0. Strings, booleans and null are
    // refused.
    double number(const json& v, const std::string& field) const
    {
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            fail(field, "must be a finite number");
        return v.get<double>();
    }

    // Both limits are inclusive. The JSON parser stores a whole literal without a sign as
    // unsigned, so -1 and 2.0 are both refused.
    std::size_t count(const json& v, const std::string& field, std::size_t min, std::size_t max) const
    {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() < min || v.get<std::uint64_t>() > max)
            fail(field, "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        return static_cast<std::size_t>(v.get<std::uint64_t>());
    }

    std::string text(const json& v, const std::string& field) const
    {
        if (!v.is_string())
            fail(field, "must be a string");
        return v.get<std::string>();
    }

    // Checks a minimum length only; callers that have a maximum test it themselves. A bad element
    // is reported with its index, for example wavelength.coefficients[1].
    std::vector<double> numbers(const json& v, const std::string& field, std::size_t min_size) const
    {
        if (!v.is_array() || v.size() < min_size)
            fail(field, "must be a list of at least " + std::to_string(min_size) + " numbers");
        std::vector<double> out;
        for (std::size_t i = 0; i < v.size(); ++i)
            out.push_back(number(v[i], field + "[" + std::to_string(i) + "]"));
        return out;
    }

    const json& object(const json& v, const std::string& field) const
    {
        if (!v.is_object())
            fail(field, "must be an object");
        return v;
    }

private:
    std::string path_;
};

// The keys that only_known() lets through. A new field has to be added here as well as to the
// parsing code, or files that use it are rejected.
const char* const kKnownTop[] = {"serial", "pixels", "wavelength", "nonlinearity", "dark_pixels", "format"};
const char* const kKnownWavelength[] = {"coefficients", "pixel_range", "rms_nm", "lamp", "lines", "date"};

// Turns a misspelt key into an error instead of silently ignoring it. The prefix completes the
// reported path: "wavelength." and the key "lmap" give wavelength.lmap.
template <std::size_t N>
void only_known(const json& object, const char* const (&known)[N], const std::string& prefix, const Fields& f)
{
    for (const auto& item : object.items()) {
        bool ok = false;
        for (const char* k : known)
            ok = ok || item.key() == k;
        if (!ok)
            f.fail(prefix + item.key(), "is not a field of a camera file");
    }
}

// Only the coefficients are required; an absent optional field keeps the default of
// WavelengthSection. Since w is const, operator[] on a missing key would be undefined behaviour,
// so each lookup follows a contains() check.
WavelengthSection parse_wavelength(const json& w, const Fields& f)
{
    f.object(w, "wavelength");
    only_known(w, kKnownWavelength, "wavelength.", f);
    WavelengthSection s;
    if (!w.contains("coefficients"))
        f.fail("wavelength.coefficients", "is missing");
    s.coefficients = f.numbers(w["coefficients"], "wavelength.coefficients", 2);
    // With the minimum of two above, this allows polynomials of order 1 to 5.
    if (s.coefficients.size() > 6)
        f.fail("wavelength.coefficients", "at most 6 coefficients (order 5)");
    if (w.contains("pixel_range")) {
        const auto r = f.numbers(w["pixel_range"], "wavelength.pixel_range", 2);
        // numbers() has already ensured two entries, so the size test catches longer lists. [0,
        // 2047] passes and [5, 5] fails.
        if (r.size() != 2 || r[0] >= r[1])
            f.fail("wavelength.pixel_range", "must be [first, last] with first < last");
        s.pixel_range = {r[0], r[1]};
    }
    if (w.contains("rms_nm"))
        s.rms_nm = f.number(w["rms_nm"], "wavelength.rms_nm");
    if (w.contains("lamp"))
        s.lamp = f.text(w["lamp"], "wavelength.lamp");
    if (w.contains("date"))
        s.date = f.text(w["date"], "wavelength.date");
    if (w.contains("lines")) {
        const json& lines = w["lines"];
        if (!lines.is_array())
            f.fail("wavelength.lines", "must be a list of {\"pixel\", \"reference_nm\"}");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string at = "wavelength.lines[" + std::to_string(i) + "]";
            if (!lines[i].is_object() || !lines[i].contains("pixel") || !lines[i].contains("reference_nm"))
                f.fail(at, "must be {\"pixel\": P, \"reference_nm\": NM}");
            s.lines.push_back({f.number(lines[i]["pixel"], at + ".pixel"),
                               f.number(lines[i]["reference_nm"], at + ".reference_nm")});
        }
    }
    return s;
}

// An empty file yields empty text, which parse() then rejects as not being JSON.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CameraFileError(path, "", std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        throw CameraFileError(path, "", "cannot be read");
    return s.str();
}

} // namespace

// Builds "file: field: problem", or "file: problem" when the error concerns the whole file and the
// field is empty.
CameraFileError::CameraFileError(const std::string& file, const std::string& field, const std::string& problem)
    : std::runtime_error(file + (field.empty() ? "" : ": " + field) + ": " + problem), file_(file), field_(field)
{
}

// The path is not opened here; it labels errors and is stored in the result. Every top-level field
// is optional. pixels has to be parsed before dark_pixels, whose range check uses it.
CameraFile CameraFile::parse(const std::string& text, const std::string& path)
{
    const Fields f(path);
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error& e) {
        f.fail("", std::string("is not JSON: ") + e.what());
    }
    f.object(root, "the file");
    only_known(root, kKnownTop, "", f);
    CameraFile file;
    file.path = path;
    if (root.contains("serial"))
        file.serial = f.text(root["serial"], "serial");
    if (root.contains("pixels"))
        file.pixels = f.count(root["pixels"], "pixels", 1, kMaxPixels);
    if (root.contains("wavelength"))
        file.wavelength = parse_wavelength(root["wavelength"], f);
    if (root.contains("nonlinearity")) {
        const json& n = root["nonlinearity"];
        f.object(n, "nonlinearity");
        if (!n.contains("coefficients"))
            f.fail("nonlinearity.coefficients", "is missing");
        file.nonlinearity = f.numbers(n["coefficients"], "nonlinearity.coefficients", 1);
    }
    if (root.contains("dark_pixels")) {
        const json& d = root["dark_pixels"];
        if (!d.is_array())
            f.fail("dark_pixels", "must be a list of [first, end) pixel ranges");
        for (std::size_t i = 0; i < d.size(); ++i) {
            const std::string at = "dark_pixels[" + std::to_string(i) + "]";
            if (!d[i].is_array() || d[i].size() != 2)
                f.fail(at, "must be [first, end)");
            const std::size_t first = f.count(d[i][0], at + "[0]", 0, kMaxPixels);
            const std::size_t end = f.count(d[i][1], at + "[1]", 1, kMaxPixels);
            // The end is exclusive. With 2048 pixels, [2040, 2048] passes and covers 2040 to 2047,
            // while [2040, 2049] fails. Without a pixel count, kMaxPixels is the sole upper limit.
            if (first >= end || (file.pixels && end > *file.pixels))
                f.fail(at, "must be [first, end) with first < end <= pixels");
            file.dark_pixels.emplace_back(first, end);
        }
    }
    return file;
}

CameraFile CameraFile::read(const std::string& path)
{
    return parse(read_all(path), path);
}

// The user's directory comes before /etc, so a personal file wins. HOME is consulted only when
// XDG_CONFIG_HOME is unset or not absolute. The serial goes into the path unchanged, so find()
// screens it before calling this.
std::vector<std::string> CameraFile::search_paths(const std::string& serial)
{
    std::vector<std::string> paths;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg == '/')
        paths.push_back(std::string(xdg) + "/kelvane/cameras/" + serial + ".json");
    else if (home && *home)
        paths.push_back(std::string(home) + "/.config/kelvane/cameras/" + serial + ".json");
    paths.push_back("/etc/kelvane/cameras/" + serial + ".json");
    return paths;
}

// An override is read directly, and one that cannot be opened throws instead of falling back to
// the search. The empty test must stay first in the serial check, because front() on an empty
// string is undefined. No match gives nullopt.
std::optional<CameraFile> CameraFile::find(const std::string& serial, const std::string& override_path)
{
    if (!override_path.empty())
        return read(override_path);
    // A serial names a file: one with a path separator or a leading dot is no camera's.
    if (serial.empty() || serial.find('/') != std::string::npos || serial.front() == '.')
        return std::nullopt;
    for (const std::string& p : search_paths(serial)) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as absent instead of
        // throwing. The first file that exists decides: if it is damaged, read() throws and later
        // paths are not tried.
        if (std::filesystem::exists(p, ec))
            return read(p);
    }
    return std::nullopt;
}

std::string CameraFile::to_json() const
{
    // Starting from an explicit object makes a CameraFile with nothing set come out as {} and not
    // null.
    json root = json::object();
    if (!serial.empty())
        root["serial"] = serial;
    if (pixels)
        root["pixels"] = *pixels;
    if (wavelength) {
        json w = {{"coefficients", wavelength->coefficients},
                  {"pixel_range", {wavelength->pixel_range.first, wavelength->pixel_range.second}},
                  {"rms_nm", wavelength->rms_nm},
                  {"lamp", wavelength->lamp},
                  {"date", wavelength->date}};
        // Created as an array up front, so a calibration without lines is written as [] and not
        // null.
        w["lines"] = json::array();
        for (const CalibrationLine& l : wavelength->lines)
            w["lines"].push_back({{"pixel", l.pixel}, {"reference_nm", l.reference_nm}});
        root["wavelength"] = w;
    }
    if (!nonlinearity.empty())
        root["nonlinearity"] = {{"coefficients", nonlinearity}};
    if (!dark_pixels.empty()) {
        root["dark_pixels"] = json::array();
        // A pair of numbers in braces becomes the two-element array [first, end], the form parse()
        // expects.
        for (const auto& [first, end] : dark_pixels)
            root["dark_pixels"].push_back({first, end});
    }
    return root.dump(2) + "\n";
}

// Until the rename succeeds, an existing target is left untouched, and both the write and the
// rename failure paths delete the temporary file.
void CameraFile::write(const std::string& target) const
{
    namespace fs = std::filesystem;
    const fs::path path(target);
    std::error_code ec;
    // A bare name such as cam.json has no parent, so there is no directory to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            throw std::runtime_error("cannot create " + path.parent_path().string() + ": " + ec.message());
    }
    // Placed beside the target so that the rename stays within one filesystem. The process id
    // keeps two processes writing the same target from sharing a temporary file.
    const std::string temporary = target + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << to_json();
        // Pushes buffered bytes out now, so that a failure such as a full disk shows in the stream
        // state before the target is replaced.
        out.flush();
        if (!out) {
            // Copied before std::remove, which may overwrite errno.
            const std::string reason = std::strerror(errno);
            std::remove(temporary.c_str());
            throw std::runtime_error("cannot write " + target + ": " + reason);
        }
    }
    // The inner block has closed the stream by now. The rename replaces the target in one step, so
    // a reader sees either the old file or the new one.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + target + ": " + reason);
    }
}

} // namespace kelvane_spectra
