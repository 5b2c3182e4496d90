// Where captured line data goes. Every output sees the byte stream as it arrives and the
// complete lines cut from it; finish() completes the file once the capture has ended.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvane_tool {

class Output {
public:
    virtual ~Output() = default;
    // The camera's and the capture's metadata, given once before the first bytes.
    virtual void describe(const nlohmann::ordered_json& /*metadata*/) {}
    // Every byte that arrived, in order (also a trailing part of a line).
    virtual void bytes(const std::uint8_t* /*data*/, std::size_t /*count*/) {}
    // One complete line of samples (16-bit little-endian on the wire, decoded).
    virtual void line(const std::uint16_t* /*samples*/) {}
    // Completes the file; returns a description of what was written, e.g. "raw, 4096 bytes".
    virtual std::string finish() = 0;
    const std::string& path() const { return path_; }

protected:
    explicit Output(std::string path) : path_(std::move(path)) {}

private:
    std::string path_;
};

enum class Format { raw, csv, png, hdf5 };

// The format named by the file's extension (.raw .bin .dat, .csv, .png, .h5 .hdf5); throws a
// UsageError for any other extension.
Format format_from_extension(const std::string& path);

// Opens the file; throws a Failure when it cannot be created.
std::unique_ptr<Output> make_raw_output(const std::string& path, int pixels);
std::unique_ptr<Output> make_csv_output(const std::string& path, int pixels);
std::unique_ptr<Output> make_waterfall_output(const std::string& path, int pixels);
std::unique_ptr<Output> make_profile_output(const std::string& path, int pixels);
// compress: gzip (with byte shuffling) for the line data.
std::unique_ptr<Output> make_hdf5_output(const std::string& path, int pixels, bool compress);

std::unique_ptr<Output> make_output(const std::string& path, Format format, int pixels, bool compress);

// fopen that throws a Failure naming the file and the system's reason.
struct FileCloser {
    void operator()(std::FILE* f) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;
File open_file(const std::string& path, const char* mode);
// Closes f, throwing a Failure when the data could not be written.
void close_file(File& f, const std::string& path);

} // namespace kelvane_tool
