// Where captured line data goes. Every output sees the byte stream as it arrives and the
// complete lines cut from it; finish() completes the file once the capture has ended.
//
// An output fails alone: a write error is reported on stderr when it happens, with the
// system's reason, and that output takes no more data, while the others go on. finish()
// tells what became of each output (written, failed and why, or not written and why).
//
// Targets are opened without truncating them; begin() empties the existing files only
// once every output of the capture has been opened, so that a target that cannot be
// opened leaves every existing file as it was (target_file.h).
//
// The formats that -o takes, their extensions and factories are rows of one table
// (output_registry.h); each format is one file pair, e.g. raw_output.{h,cpp}.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvane_tool {

struct SpectraSetup;
struct ProcessedSpectrum;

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
    // Before begin(), when the capture makes processed spectra (spectrum_stage.h): an output
    // that records them lays out room for them; the others take no notice.
    virtual void plan_spectra(const SpectraSetup& /*setup*/) {}
    // The camera's and the capture's metadata, given once after begin(), before the first bytes.
    void take_metadata(const nlohmann::ordered_json& metadata);
    // The host time (seconds since 1970-01-01 UTC) at which the bytes of the next
    // take_bytes left the ring buffer.
    virtual void read_at(double /*host_time*/) {}
    // Every byte that arrived, in order (also a trailing part of a line).
    void take_bytes(const std::uint8_t* data, std::size_t count);
    // One complete line of samples (16-bit little-endian on the wire, decoded).
    void take_line(const std::uint16_t* samples);
    // One processed spectrum, after the line that completed it.
    void take_spectrum(const ProcessedSpectrum& spectrum);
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
    virtual void spectrum(const ProcessedSpectrum& /*spectrum*/) {}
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

// What a capture tells every output it opens.
struct OutputOptions {
    int pixels = 0;
    int png_depth = 8;  // waterfall bit depth: 8 (scaled for looking) or 16 (the samples)
    bool compress = false;  // HDF5: gzip (with byte shuffling) for the line data
    double flush_seconds = 1;  // HDF5: seconds between flushes of what arrived; 0: at the end only
};

// Every output is made by a factory of this kind, which opens its target (without
// truncating it) and throws a Failure when it cannot (a UsageError for a target the format
// cannot take).
using OutputFactory = std::unique_ptr<Output> (*)(const std::string& path, const OutputOptions& options);

} // namespace kelvane_tool
