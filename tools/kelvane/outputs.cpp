/*
 * Opens and closes the output files with errors turned into exceptions, and picks the output class
 * for a path. A format comes from the extension or from the caller, and make_output passes it to
 * the matching factory.
 */
#include "outputs.h"

#include "errors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvane_tool {

void FileCloser::operator()(std::FILE* f) const
{
    // A destructor cannot report a failed write, so finished files go through close_file; this
    // covers files dropped early.
    std::fclose(f);
}

File open_file(const std::string& path, const char* mode)
{
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        throw Failure("cannot create " + path + ": " + std::strerror(errno));
    return File(f);
}

void close_file(File& f, const std::string& path)
{
    // The error flag is read first because fclose frees the stream. fclose also writes the last
    // buffered data, so a full disk may show only there; release() keeps the deleter from closing
    // again.
    const bool failed = std::ferror(f.get()) != 0;
    const int rc = std::fclose(f.release());
    if (failed || rc != 0)
        throw Failure("writing " + path + " failed: " + std::strerror(errno));
}

Format format_from_extension(const std::string& path)
{
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    // tolower needs a non-negative value, hence unsigned char; "run.2.CSV" gives "csv".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "raw" || ext == "bin" || ext == "dat")
        return Format::raw;
    if (ext == "csv")
        return Format::csv;
    if (ext == "png")
        return Format::png;
    if (ext == "h5" || ext == "hdf5")
        return Format::hdf5;
    throw UsageError("capture: cannot tell the format of \"" + path +
                     "\" from its extension (.raw, .csv, .png, .h5); give --format");
}

std::unique_ptr<Output> make_output(const std::string& path, Format format, int pixels, bool compress)
{
    switch (format) {
    case Format::raw:
        return make_raw_output(path, pixels);
    case Format::csv:
        return make_csv_output(path, pixels);
    case Format::png:
        return make_waterfall_output(path, pixels);
    case Format::hdf5:
        return make_hdf5_output(path, pixels, compress);
    }
    return nullptr;
}

} // namespace kelvane_tool
