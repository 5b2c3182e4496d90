// Where captured line data goes. Every output sees the byte stream as it arrives and the
// complete lines cut from it; finish() completes the file once the capture has ended.
//
// An output fails alone: a write error is reported on stderr when it happens, with the
// system's reason, and that output takes no more data, while the others go on. finish()
// tells what became of each output (written, failed and why, or not written and why).
//
// Targets are opened without truncating them; begin() empties the existing files only
// once every output of the capture has been opened, so that a target that cannot be
// opened leaves every existing file as it was.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace kelvane_tool {

// What became of one output, for the summary.
struct OutputResult {
    enum class State { written, failed, not_written };
    std::string path;
    std::string format;       // "raw", "csv", "png", "hdf5", "profile"
    State state = State::written;
    std::string description;  // what the file holds, or why it failed or was not written
    std::uint64_t bytes = 0;  // bytes handed to the file
    std::uint64_t lines = 0;  // complete lines handed to the output
};

const char* state_name(OutputResult::State state);

class Output {
public:
    virtual ~Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Empties an existing target; called once every output has been opened. A failure
    // here fails the capture before it starts (throws a Failure).
    virtual void begin() {}
    // The capture did not start (this or another output failed to begin, or the camera went):
    // the file is removed if this capture created it; a file that existed before stays.
    virtual void cancel() {}
    // The camera's and the capture's metadata, given once after begin(), before the first bytes.
    void take_metadata(const nlohmann::ordered_json& metadata);
    // The host time (seconds since 1970-01-01 UTC) at which the bytes of the next
    // take_bytes left the ring buffer.
    virtual void read_at(double /*host_time*/) {}
    // Every byte that arrived, in order (also a trailing part of a line).
    void take_bytes(const std::uint8_t* data, std::size_t count);
    // One complete line of samples (16-bit little-endian on the wire, decoded).
    void take_line(const std::uint16_t* samples);
    // How the capture ended ("complete", "interrupted", "terminated", "camera lost", "no
    // data"), given before finish() to the files that record it.
    virtual void take_end_reason(const std::string& /*reason*/) {}
    // Completes the file, unless the output failed before; says what became of it.
    OutputResult finish();

    bool failed() const { return failed_; }
    const std::string& path() const { return path_; }
    const std::string& format() const { return format_; }

protected:
    Output(std::string path, std::string format) : path_(std::move(path)), format_(std::move(format)) {}

    // The hooks of each format; each throws a Failure that names the file and the
    // system's reason when a write fails.
    virtual void describe(const nlohmann::ordered_json& /*metadata*/) {}
    virtual void bytes(const std::uint8_t* /*data*/, std::size_t /*count*/) {}
    virtual void line(const std::uint16_t* /*samples*/) {}
    // Completes the file and returns what it holds, e.g. "raw, 4096 bytes".
    virtual std::string complete() = 0;
    // After a failure: lets go of the file without completing it.
    virtual void abandon() {}
    // Outputs that draw the lines (images, plots) have nothing to write without one: their
    // file is then removed by discard() instead of being completed.
    virtual bool needs_lines() const { return false; }
    virtual void discard() { abandon(); }

    // Counts what the output handed to its file.
    void add_written(std::uint64_t count) { written_ += count; }
    std::uint64_t written() const { return written_; }

private:
    void fail(const std::string& reason);

    std::string path_;
    std::string format_;
    bool failed_ = false;
    std::string reason_;
    std::uint64_t written_ = 0;
    std::uint64_t lines_ = 0;
};

enum class Format { raw, csv, png, hdf5 };

// The format named by the file's extension (.raw .bin .dat, .csv, .png); throws a
// UsageError for any other extension.
Format format_from_extension(const std::string& path);

struct OutputOptions {
    int pixels = 0;
    int png_depth = 8;  // waterfall bit depth: 8 (scaled for looking) or 16 (the samples)
    bool compress = false;  // HDF5: gzip (with byte shuffling) for the line data
    double flush_seconds = 1;  // HDF5: seconds between flushes of what arrived; 0: at the end only
};

// Each opens its target (without truncating it); throws a Failure when it cannot.
std::unique_ptr<Output> make_raw_output(const std::string& path, int pixels);
std::unique_ptr<Output> make_csv_output(const std::string& path, int pixels);
std::unique_ptr<Output> make_waterfall_output(const std::string& path, const OutputOptions& options);
std::unique_ptr<Output> make_profile_output(const std::string& path, int pixels);
// Throws a UsageError for standard output, which cannot hold an HDF5 file.
std::unique_ptr<Output> make_hdf5_output(const std::string& path, const OutputOptions& options);
// Throws a UsageError unless the profile's name ends in .png, .svg or .pdf.
void check_profile_name(const std::string& path);
std::string profile_name_error(const std::string& path);

std::unique_ptr<Output> make_output(const std::string& path, Format format, const OutputOptions& options);

// ---- Files ----

struct FileCloser {
    void operator()(std::FILE* f) const;
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// "writing PATH failed: REASON", with the system's text for error_number.
std::string write_failure(const std::string& path, int error_number);

// A capture's target file. Opened without truncating; begin() empties it. Destroyed before
// begin(), it removes the file if opening created it, so a capture that fails before it
// starts leaves the directory as it was. "-" is standard output.
class TargetFile {
public:
    explicit TargetFile(std::string path);
    ~TargetFile();
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    void begin();
    // Writes count bytes; throws a Failure with the system's reason when they cannot be.
    void write(const void* data, std::size_t count);
    // Flushes and closes; throws a Failure when the data could not be written.
    void close();
    // Closes without looking at errors (after a failure).
    void abandon();
    // Closes and removes the file (nothing was written into it): a regular file named
    // directly; the file behind a symbolic link is emptied, a device or a pipe kept.
    void remove();
    // For a capture that did not come about (or a file whose writing failed): closes, and
    // removes the file if opening it created it and the name still stands for that regular
    // file; a file that existed before is left where it is.
    void cancel();

    const std::string& path() const { return path_; }
    std::FILE* get() const { return file_.get(); }

private:
    // The name still stands for the regular file that was opened (no link, no other file).
    bool names_opened_file() const;

    std::string path_;
    File file_;
    struct stat opened_ {};  // the opened file, as it was when opened
    bool created_ = false;  // the file did not exist before
    bool begun_ = false;
    bool is_stdout_ = false;
};

// fopen that throws a Failure naming the file and the system's reason.
File open_file(const std::string& path, const char* mode);

} // namespace kelvane_tool
