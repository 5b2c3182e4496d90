/*
 * Keeps the table of output formats and answers questions about it: by format name, by a path's
 * extension, and as text for messages and help. The lookups and both listings walk the same table,
 * so a new row shows up in all of them, in table order.
 */
#include "outputs/output_registry.h"

#include "camera/errors.h"
#include "outputs/csv_output.h"
#include "outputs/hdf5_output.h"
#include "outputs/png_writer.h"
#include "outputs/raw_output.h"
#include "outputs/waterfall_output.h"

#include <algorithm>
#include <cctype>

namespace kelvane_tool {

const std::vector<OutputFormat>& output_formats()
{
    // Built on the first call and kept until the program ends, so the pointers and references that
    // the lookups return stay valid.
    static const std::vector<OutputFormat> formats = {
        {"raw", "raw file", {"raw", "bin", "dat"}, "raw bytes", make_raw_output},
        {"csv", "CSV file", {"csv"}, "one row per line", make_csv_output},
        {"png", "PNG waterfall", {"png"}, "waterfall image", make_waterfall_output, kPngMaxDimension},
        {"hdf5", "HDF5 file", {"h5", "hdf5"}, "HDF5 with the camera's settings as attributes", make_hdf5_output, 0, true},
    };
    return formats;
}

const OutputFormat* find_output_format(const std::string& name)
{
    const auto& formats = output_formats();
    // The name must match exactly, case included; an unknown one gives null.
    const auto found = std::find_if(formats.begin(), formats.end(),
                                    [&name](const OutputFormat& f) { return name == f.name; });
    return found == formats.end() ? nullptr : &*found;
}

const OutputFormat& format_of_path(const std::string& path)
{
    // Relies on the table having a "raw" row, since the result is dereferenced unchecked.
    if (path == "-")
        return *find_output_format("raw");
    const auto dot = path.rfind('.');
    // Without a dot the extension is empty and matches no row, which ends in the UsageError.
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    // Makes "scan.H5" match "h5". The unsigned char matters because tolower() is undefined for
    // negative values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string known;
    for (const auto& format : output_formats()) {
        for (const char* e : format.extensions)
            if (ext == e)
                return format;
        // Only each row's first extension is listed, giving ".raw, .csv, .png, .h5", so a row
        // needs at least one.
        known += (known.empty() ? "." : ", .") + std::string(format.extensions.front());
    }
    throw UsageError("capture: cannot tell the format of \"" + path + "\" from its extension (" + known +
                     "); give --format");
}

std::vector<std::string> output_format_names()
{
    std::vector<std::string> names;
    for (const auto& format : output_formats())
        names.emplace_back(format.name);
    return names;
}

std::string output_formats_help()
{
    std::string help;
    for (const auto& format : output_formats()) {
        std::string extensions;
        for (const char* e : format.extensions)
            extensions += (extensions.empty() ? "." : "/.") + std::string(e);
        // The first entry reads ".raw/.bin/.dat raw bytes".
        help += (help.empty() ? "" : ", ") + extensions + " " + format.holds;
    }
    return help;
}

} // namespace kelvane_tool
