// `kelvane capture`: read line data for a number of lines or seconds into raw, CSV and PNG
// files and a profile plot, with progress on stderr and a summary at the end.
#include "camera/open_camera.h"
#include "camera/camera_settings.h"
#include "commands/commands.h"
#include "camera/errors.h"
#include "camera/format.h"
#include "kelvane.h"
#include "camera/metadata.h"
#include "outputs/output.h"
#include "outputs/png_writer.h"
#include "commands/capture/progress.h"
#include "camera/stream_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>

namespace kelvane_tool {
namespace {

constexpr int kExitInterrupted = 130;       // 128 + SIGINT, as shells report it
constexpr int kExitTerminated = 143;        // 128 + SIGTERM
constexpr unsigned int kWaitMs = 100;       // one wait for line data
constexpr double kProbeInterval = 0.5;      // seconds without data before asking the camera
constexpr std::size_t kChunk = 1 << 20;     // bytes taken from the ring buffer at most at once
constexpr int kDefaultFifoSize = KELVANE_DEFAULT_FIFO_SIZE;   // the library's defaults
constexpr int kDefaultPacketLength = KELVANE_DEFAULT_PACKET_LENGTH;
constexpr int kMinimumPacketLength = 2048;  // the library's stream never transfers less
constexpr int kBulkPacketSize = 512;        // high-speed bulk endpoint 0x86

struct CaptureOptions {
    CameraSelection selection;
    std::optional<std::uint64_t> lines;
    std::optional<double> seconds;
    int pixels = 0;
    std::vector<std::string> outputs;
    std::optional<std::string> format;
    std::optional<std::string> profile;
    int fifo_size = kDefaultFifoSize;
    int packet_length = kDefaultPacketLength;
    double stall_seconds = 5;
    std::string progress = "auto";
    bool json = false;
    bool compress = false;
    double flush_seconds = 1;  // HDF5
    int png_depth = 8;
    CaptureSettings settings;
};

// ---- Ctrl-C ----

std::atomic<bool> stop_requested{false};
std::atomic<bool> terminated{false};  // the stop came from SIGTERM, not from Ctrl-C

extern "C" void on_stop_signal(int number)
{
    if (number == SIGTERM)
        terminated.store(true);
    stop_requested.store(true);
}

// The exit status of a capture that a signal stopped.
int stop_status()
{
    return terminated.load() ? kExitTerminated : kExitInterrupted;
}

// Catches SIGINT and SIGTERM while it lives, so that the capture ends and keeps its data.
class StopSignals {
public:
    StopSignals()
    {
        stop_requested.store(false);
        terminated.store(false);
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGTERM, &action, &old_term_);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }

private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// ---- Lines from the byte stream ----

// Cuts the byte stream into lines of 16-bit little-endian samples and hands each complete
// line to the outputs.
class LineCutter {
public:
    explicit LineCutter(int pixels) : bytes_(2 * static_cast<std::size_t>(pixels)), samples_(pixels) {}

    template <class Sink>
    void feed(const std::uint8_t* data, std::size_t count, Sink&& sink)
    {
        while (count > 0) {
            const std::size_t take = std::min(count, bytes_.size() - filled_);
            std::copy(data, data + take, bytes_.begin() + static_cast<std::ptrdiff_t>(filled_));
            filled_ += take;
            data += take;
            count -= take;
            if (filled_ == bytes_.size()) {
                for (std::size_t i = 0; i < samples_.size(); ++i)
                    samples_[i] = static_cast<std::uint16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8);
                sink(samples_.data());
                filled_ = 0;
            }
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t filled_ = 0;
    std::vector<std::uint16_t> samples_;
};

// ---- The capture ----

enum class Ending { complete, interrupted, terminated, camera_lost, stalled, outputs_failed };

struct Result {
    Ending ending = Ending::complete;
    std::string problem;  // what went wrong, for camera_lost and stalled
    ProgressState state;
    int library_fps = 0;
    double peak_fill = 0;
    std::uint64_t dropped_lines = 0;  // after the settings, before recording
};

using Clock = std::chrono::steady_clock;

// With outputs given and none of them still writing, the capture has nowhere to go.
bool every_output_failed(const std::vector<std::unique_ptr<Output>>& outputs)
{
    return !outputs.empty() &&
           std::all_of(outputs.begin(), outputs.end(), [](const auto& out) { return out->failed(); });
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Result run_capture_loop(const CaptureOptions& o, StreamReader& reader, std::vector<std::unique_ptr<Output>>& outputs)
{
    const int pixels = o.pixels;
    const std::uint64_t line_bytes = 2 * static_cast<std::uint64_t>(pixels);
    std::uint64_t target_bytes = o.lines ? *o.lines * line_bytes : UINT64_MAX;
    const double target_seconds = o.seconds.value_or(0);

    ProgressStyle style = o.progress == "bar" ? ProgressStyle::bar
                          : o.progress == "lines" ? ProgressStyle::lines
                          : o.progress == "none" ? ProgressStyle::none
                                                 : automatic_progress_style();
    Progress progress(style, o.lines.value_or(0), target_seconds);
    LineCutter cutter(pixels);
    std::vector<std::uint8_t> buffer(kChunk);
    Result r;

    const auto start = Clock::now();
    double last_data = 0;
    double last_probe = 0;
    while (true) {
        r.state.elapsed = seconds_since(start);
        if (stop_requested.load()) {
            r.ending = terminated.load() ? Ending::terminated : Ending::interrupted;
            break;
        }
        if (o.seconds && r.state.elapsed >= target_seconds && target_bytes == UINT64_MAX)
            target_bytes = (r.state.bytes + line_bytes - 1) / line_bytes * line_bytes;  // finish the line
        if (r.state.bytes >= target_bytes)
            break;

        const int waiting = reader.wait(kWaitMs);
        r.library_fps = ls_getfps();
        r.state.elapsed = seconds_since(start);
        r.state.idle = r.state.elapsed - last_data;
        if (waiting <= 0) {
            const double idle = r.state.idle;
            if (idle - (last_probe - last_data) >= kProbeInterval) {
                // No data for a while: is the camera still there?
                last_probe = r.state.elapsed;
                unsigned char status = 0;
                const int rc = ls_ep6stat(&status, kTimeoutMs);
                if (rc != 0) {
                    r.ending = Ending::camera_lost;
                    r.problem = describe("the camera stopped answering during the capture", rc);
                    break;
                }
            }
            if (idle >= o.stall_seconds) {
                r.ending = Ending::stalled;
                char text[96];
                std::snprintf(text, sizeof text, "no data from the camera for %.1f s", idle);
                r.problem = text;
                break;
            }
            progress.update(r.state);
            continue;
        }
        last_data = last_probe = r.state.elapsed;
        r.state.idle = 0;
        r.state.fill = reader.fill();
        r.peak_fill = reader.peak_fill();

        const std::uint64_t want = std::min<std::uint64_t>({static_cast<std::uint64_t>(waiting),
                                                            target_bytes - r.state.bytes, buffer.size()});
        const int got = reader.read(buffer.data(), static_cast<int>(want));
        const auto count = static_cast<std::size_t>(std::max(got, 0));
        for (auto& out : outputs) {
            out->read_at(reader.read_time());
            out->take_bytes(buffer.data(), count);
        }
        cutter.feed(buffer.data(), count, [&](const std::uint16_t* samples) {
            for (auto& out : outputs)
                out->take_line(samples);
        });
        r.state.bytes += count;
        r.state.lines = r.state.bytes / line_bytes;
        progress.update(r.state);
        if (every_output_failed(outputs)) {
            r.ending = Ending::outputs_failed;
            break;
        }
    }
    r.state.elapsed = seconds_since(start);
    progress.finish(r.state);
    return r;
}

// A number of seconds: finite and above zero (CLI11's PositiveNumber lets nan and inf by).
const CLI::Validator kFiniteSeconds(
    [](std::string& text) {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || !(value > 0))
            return std::string("a positive, finite number of seconds is needed, not ") + text;
        return std::string();
    },
    "SECONDS > 0");

// A number of lines: a whole number from 1 up that fits in 64 bits, in decimal digits.
const CLI::Validator kLineCount(
    [](std::string& text) {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        if (text.empty() || ec != std::errc() || ptr != end || value == 0)
            return "a whole number of lines from 1 to " + std::to_string(UINT64_MAX) + " is needed, not " + text;
        return std::string();
    },
    "LINES >= 1");

// Refuses, before anything is opened, what the capture could only find out at its end.
void check_limits(const CaptureOptions& o, const std::vector<Format>& formats)
{
    const std::uint64_t line_bytes = 2 * static_cast<std::uint64_t>(o.pixels);
    if (o.lines && *o.lines > UINT64_MAX / line_bytes)
        throw UsageError("capture: --lines " + std::to_string(*o.lines) + " lines of " + std::to_string(o.pixels) +
                         " pixels are more bytes than a 64-bit count holds; at most " +
                         std::to_string(UINT64_MAX / line_bytes) + " lines");
    const bool waterfall = std::find(formats.begin(), formats.end(), Format::png) != formats.end();
    if (waterfall && o.lines && *o.lines > kPngMaxDimension)
        throw UsageError("capture: a PNG waterfall holds at most " + std::to_string(kPngMaxDimension) +
                         " lines, not --lines " + std::to_string(*o.lines));
    if (o.profile)
        check_profile_name(*o.profile);
    if (std::count(o.outputs.begin(), o.outputs.end(), "-") > 1)
        throw UsageError("capture: -o - (standard output) can be given once");
}

// After the settings: drops, in whole lines so that the stream stays aligned, every line
// that the camera may have begun before the last setting was acknowledged: the bytes
// stored in the ring buffer at that moment, the transfer under way, rounded up to whole
// lines, and settle_lines more. Returns the number of lines dropped, or nothing when a
// stop was requested first. Throws a Failure when the camera sends nothing.
std::optional<std::uint64_t> drop_lines_before_settings(const CaptureOptions& o)
{
    const std::uint64_t line_bytes = 2 * static_cast<std::uint64_t>(o.pixels);
    const auto stored = static_cast<std::uint64_t>(std::max(ls_getpipe(nullptr, 0), 0));
    const auto under_way = static_cast<std::uint64_t>(std::max(o.packet_length, kMinimumPacketLength));
    const std::uint64_t lines = (stored + under_way + line_bytes - 1) / line_bytes + o.settings.settle_lines;
    std::uint64_t left = lines * line_bytes;
    std::vector<std::uint8_t> buffer(kChunk);
    auto last_data = Clock::now();
    while (left > 0) {
        if (stop_requested.load())
            return std::nullopt;
        ls_waitforpipe(kWaitMs);
        const int got = ls_getpipe(buffer.data(), static_cast<int>(std::min<std::uint64_t>(left, buffer.size())));
        if (got > 0) {
            left -= static_cast<std::uint64_t>(got);
            last_data = Clock::now();
        } else if (seconds_since(last_data) >= o.stall_seconds) {
            throw Failure("no data from the camera after the settings were applied; nothing was recorded");
        }
    }
    return lines;
}

// The bulk endpoint sends packets of 512 bytes. A transfer length that is not a multiple of
// that ends inside a packet: a camera that fills its packets overruns the transfer, which
// then fails, and the library keeps only complete transfers.
void warn_about_packet_length(int packet_length)
{
    if (packet_length % kBulkPacketSize == 0)
        return;
    const int below = packet_length / kBulkPacketSize * kBulkPacketSize;
    std::fprintf(stderr,
                 "kelvane: warning: --packet-length %d is not a multiple of the bulk endpoint's packet size "
                 "(%d bytes); a camera that sends full packets overruns each transfer, and transfers that fail "
                 "or end short are dropped. A multiple such as %d or %d is safe.\n",
                 packet_length, kBulkPacketSize, below, below + kBulkPacketSize);
}

bool writes_stdout(const CaptureOptions& o)
{
    return std::count(o.outputs.begin(), o.outputs.end(), "-") > 0;
}

// The format of each -o file, checked before the camera is opened.
std::vector<Format> output_formats(const CaptureOptions& o)
{
    std::optional<Format> forced;
    if (o.format)
        forced = format_from_extension("." + *o.format);
    std::vector<Format> formats;
    for (const auto& path : o.outputs)
        formats.push_back(forced ? *forced : format_from_extension(path));
    return formats;
}

std::vector<std::unique_ptr<Output>> open_outputs(const CaptureOptions& o, const std::vector<Format>& formats)
{
    std::vector<std::unique_ptr<Output>> outputs;
    OutputOptions options;
    options.pixels = o.pixels;
    options.compress = o.compress;
    options.flush_seconds = o.flush_seconds;
    options.png_depth = o.png_depth;
    for (std::size_t i = 0; i < o.outputs.size(); ++i)
        outputs.push_back(make_output(o.outputs[i], formats[i], options));
    if (o.profile)
        outputs.push_back(make_profile_output(*o.profile, o.pixels));
    return outputs;
}

// The targets that exist before the capture opens them.
std::set<std::string> existing_targets(const CaptureOptions& o)
{
    std::set<std::string> existing;
    auto note = [&existing](const std::string& path) {
        struct stat st {};
        if (path != "-" && ::lstat(path.c_str(), &st) == 0)
            existing.insert(path);
    };
    std::for_each(o.outputs.begin(), o.outputs.end(), note);
    if (o.profile)
        note(*o.profile);
    return existing;
}

// Begins the outputs in the order that puts existing files last: first those whose files
// the capture created, then existing HDF5 files (HDF5 writes a new file's structure, which
// a full disk can refuse), then the other existing files, which are only emptied. An output
// that cannot begin so fails the start before an existing file that others hold is emptied.
void begin_outputs(std::vector<std::unique_ptr<Output>>& outputs, const std::set<std::string>& existing)
{
    const auto pass = [&existing](const Output& out) {
        if (existing.count(out.path()) == 0)
            return 0;
        return out.format() == "hdf5" ? 1 : 2;
    };
    for (const int current : {0, 1, 2})
        for (auto& out : outputs)
            if (pass(*out) == current)
                out->begin();
}

// Until released, cancels every output when the start fails: the files the capture
// created are removed, those that existed stay.
class CancelOnFailure {
public:
    explicit CancelOnFailure(std::vector<std::unique_ptr<Output>>& outputs) : outputs_(outputs) {}
    CancelOnFailure(const CancelOnFailure&) = delete;
    CancelOnFailure& operator=(const CancelOnFailure&) = delete;
    ~CancelOnFailure()
    {
        if (armed_)
            for (auto& out : outputs_)
                out->cancel();
    }
    void release() { armed_ = false; }

private:
    std::vector<std::unique_ptr<Output>>& outputs_;
    bool armed_ = true;
};

const char* ending_name(Ending e)
{
    static const std::map<Ending, const char*> names = {{Ending::complete, "complete"},
                                                        {Ending::interrupted, "interrupted"},
                                                        {Ending::terminated, "terminated"},
                                                        {Ending::camera_lost, "camera lost"},
                                                        {Ending::stalled, "no data"},
                                                        {Ending::outputs_failed, "every output failed"}};
    return names.at(e);
}

// What the camera reports about itself and how the capture was set up, read once the camera
// is open and before the first line is taken.
nlohmann::ordered_json capture_metadata(const CaptureOptions& o, int index, const std::string& start_time,
                                        StreamReader& reader)
{
    Report report = read_camera_report(index, [&reader] { reader.take_early(); });
    report.section("capture");
    report.add("pixels", static_cast<unsigned>(o.pixels));
    report.add("packet_length", static_cast<unsigned>(o.packet_length));
    report.add("ring_buffer_size", static_cast<unsigned>(o.fifo_size));
    if (o.lines)
        report.add("lines_requested", *o.lines, std::to_string(*o.lines));
    if (o.seconds)
        report.add("seconds_requested", *o.seconds, std::to_string(*o.seconds));
    report.add_text("start_time", start_time);
    report.add_text("library_version", library_version_text());
    report.add_text("tool_version", tool_version());
    return report.json();
}

void print_summary(std::FILE* out, const CaptureOptions& o, const Result& r, const std::vector<OutputResult>& files,
                   const nlohmann::ordered_json& metadata)
{
    const double rate = r.state.elapsed > 0 ? r.state.bytes / r.state.elapsed : 0;
    if (o.json) {
        nlohmann::ordered_json entries = nlohmann::ordered_json::array();
        for (const auto& f : files) {
            nlohmann::ordered_json entry = {{"path", f.path},   {"format", f.format}, {"state", state_name(f.state)},
                                            {"bytes", f.bytes}, {"lines", f.lines}};
            entry[f.state == OutputResult::State::written ? "content" : "reason"] = f.description;
            entries.push_back(entry);
        }
        const nlohmann::ordered_json summary = {{"ended", ending_name(r.ending)},
                                        {"pixels", o.pixels},
                                        {"lines", r.state.lines},
                                        {"bytes", r.state.bytes},
                                        {"seconds", r.state.elapsed},
                                        {"bytes_per_second", rate},
                                        {"library_bytes_per_second", r.library_fps},
                                        {"ring_buffer_size", o.fifo_size},
                                        {"ring_buffer_peak_fill", r.peak_fill},
                                        {"lines_dropped_after_settings", r.dropped_lines},
                                        {"files", entries},
                                        {"metadata", metadata}};
        std::fprintf(out, "%s\n", summary.dump(2).c_str());
        return;
    }
    std::fprintf(out, "capture %s: %llu lines of %d pixels, %llu bytes in %.2f s\n",
                r.ending == Ending::complete || r.ending == Ending::interrupted || r.ending == Ending::terminated
                    ? ending_name(r.ending)
                : r.ending == Ending::camera_lost ? "ended, camera lost"
                : r.ending == Ending::outputs_failed ? "ended, every output failed" : "ended, no data",
                static_cast<unsigned long long>(r.state.lines), o.pixels,
                static_cast<unsigned long long>(r.state.bytes), r.state.elapsed);
    std::fprintf(out, "throughput: %s/s measured, %s/s reported by the library (ls_getfps)\n",
                human_bytes(rate).c_str(), human_bytes(r.library_fps).c_str());
    std::fprintf(out, "ring buffer: peak fill %.1f%% of %s\n", r.peak_fill * 100, human_bytes(o.fifo_size).c_str());
    for (const auto& f : files) {
        if (f.state == OutputResult::State::written)
            std::fprintf(out, "%s: %s\n", f.path.c_str(), f.description.c_str());
        else
            std::fprintf(out, "%s: %s: %s\n", f.path.c_str(), state_name(f.state), f.description.c_str());
    }
}

// Applies the settings and drops the lines from before them; returns how many lines were
// dropped, or nothing when a stop was requested first.
std::optional<std::uint64_t> apply_settings(const CaptureOptions& o)
{
    const std::string applied = apply_capture_settings(o.settings);
    const auto dropped = drop_lines_before_settings(o);
    if (dropped)
        std::fprintf(stderr, "kelvane: %s set; %llu lines from before were dropped\n", applied.c_str(),
                     static_cast<unsigned long long>(*dropped));
    return dropped;
}

// Says how the capture ended, on stderr, and gives the exit status: a failed output makes
// it 1 whatever else happened.
int exit_status(const Result& result, const std::vector<OutputResult>& files)
{
    const bool output_failed = std::any_of(files.begin(), files.end(), [](const OutputResult& f) {
        return f.state == OutputResult::State::failed;
    });
    switch (result.ending) {
    case Ending::complete:
        break;
    case Ending::interrupted:
        std::fprintf(stderr, "kelvane: capture interrupted; the files hold what arrived\n");
        return output_failed ? 1 : kExitInterrupted;
    case Ending::terminated:
        std::fprintf(stderr, "kelvane: capture terminated (SIGTERM); the files hold what arrived\n");
        return output_failed ? 1 : kExitTerminated;
    case Ending::outputs_failed:
        std::fprintf(stderr, "kelvane: every output failed; the capture ended\n");
        return 1;
    default:
        std::fprintf(stderr, "kelvane: %s; the files hold what arrived\n", result.problem.c_str());
        return 1;
    }
    if (output_failed) {
        std::fprintf(stderr, "kelvane: not every output was written (see the summary)\n");
        return 1;
    }
    return 0;
}

int run_capture(const CaptureOptions& o)
{
    if (!o.lines && !o.seconds)
        throw UsageError("capture: give --lines N or --seconds S");
    check_capture_settings(o.settings);
    const auto formats = output_formats(o);
    check_limits(o, formats);
    warn_about_packet_length(o.packet_length);
    // A reader that goes away shows as a write error of standard output, not as SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (o.outputs.empty() && !o.profile)
        std::fprintf(stderr, "kelvane: no output file given; the data is counted and dropped\n");

    // Every output is opened before the camera, and no existing file is emptied before all
    // of them are open: a target that cannot be created leaves the others as they were.
    const auto existing = existing_targets(o);
    auto outputs = open_outputs(o, formats);
    CancelOnFailure cancel(outputs);
    ls_initialize(o.fifo_size, o.packet_length);
    OpenCamera camera(o.selection);

    Result result;
    std::string start_time;
    nlohmann::ordered_json metadata;
    {
        StopSignals signals;
        std::uint64_t dropped = 0;
        if (o.settings.any()) {
            const auto settled = apply_settings(o);
            if (!settled) {
                std::fprintf(stderr, "kelvane: interrupted before recording; no file was changed\n");
                return stop_status();
            }
            dropped = *settled;
        }
        // Recording starts here: the lines from now on were begun with the settings in place.
        start_time = utc_timestamp_now();
        begin_outputs(outputs, existing);
        StreamReader reader(o.fifo_size);
        metadata = capture_metadata(o, camera.index(), start_time, reader);
        cancel.release();
        for (auto& out : outputs)
            out->take_metadata(metadata);
        result = run_capture_loop(o, reader, outputs);
        result.dropped_lines = dropped;
    }
    const int closed = camera.close();
    if (closed != 0 && result.ending != Ending::camera_lost)
        std::fprintf(stderr, "kelvane: %s\n", describe("closing the camera", closed).c_str());

    std::vector<OutputResult> files;
    for (auto& out : outputs) {
        out->take_end_reason(ending_name(result.ending));
        files.push_back(out->finish());
    }
    // With the data on standard output, the summary goes to stderr with the progress.
    print_summary(writes_stdout(o) ? stderr : stdout, o, result, files, metadata);
    return exit_status(result, files);
}

} // namespace

Command add_capture_command(CLI::App& parent)
{
    auto o = std::make_shared<CaptureOptions>();
    auto* app = parent.add_subcommand("capture", "Read line data into files");
    app->footer("Outputs: -o FILE, repeatable; the format follows the extension (.raw/.bin/.dat raw "
                "bytes, .csv one row per line, .png waterfall image, .h5/.hdf5 NeXus HDF5, see below) unless --format "
                "is given. Raw and CSV files get the same settings in a JSON file "
                "beside them (scan.raw.json for scan.raw); --compress gzips HDF5 line data. -o - writes the "
                "raw bytes to standard output (for a pipe); the progress and the summary then go to stderr.\n"
                "An output that cannot be written (disk full, I/O error) is reported at once with the system's "
                "reason and stops; the others go on, and the summary says what became of each. Existing files "
                "are emptied only once every output is open, the camera too, and the settings are applied.\n"
                "HDF5 files follow NeXus: /entry (NXentry) holds start_time, end_time, end_reason (complete, "
                "interrupted, terminated, camera lost, no data, write failed), lines_requested or seconds_requested "
                "and lines_received; /entry/instrument/detector (NXdetector) the line data, the blocks and the "
                "camera's settings; /entry/data (NXdata) the plot of the lines, the default of the file; /lines and "
                "/blocks are the same datasets. They are written for single-writer/multiple-reader access and "
                "flushed once a second: a reader opened with SWMR (h5py: swmr=True) follows the capture, and a "
                "capture cut by a kill, a crash or a full disk keeps every line flushed before it. An empty "
                "end_time means the capture was killed; such a file opens with SWMR, or with any reader after "
                "`h5clear -s FILE`. Room for the end of the file is kept free on its disk.\n"
                "Ctrl-C or SIGTERM ends the capture early; the camera is closed and the files keep what arrived.\n"
                "Settings (--inttime, --gain, --offset, --mode) are sent after the camera is opened and before "
                "anything is recorded, and each is acknowledged by the camera before the next. A line has the new "
                "settings, that is they took effect, when the camera began it after the last acknowledgement. "
                "Lines begun earlier are still on their way: those in the ring buffer at that moment and in the "
                "transfer under way. The tool drops them, rounded up to whole lines so that the stream stays "
                "aligned, and --settle-lines more (default 1) for the line the sensor was integrating; only then "
                "does recording start. Raise --settle-lines for a camera that buffers lines of its own.\n"
                "Exit status: 0 done, 1 failure (also an output that failed, or the camera lost during the capture), "
                "2 usage, 130 interrupted (Ctrl-C), 143 terminated (SIGTERM).");
    add_selection_options(*app, o->selection);
    auto* lines = app->add_option("-n,--lines", o->lines, "Number of lines to capture")->check(kLineCount);
    auto* seconds = app->add_option("-d,--seconds", o->seconds, "Capture for this many seconds")
                        ->check(kFiniteSeconds);
    lines->excludes(seconds);
    // The camera reports no line length, and the stream has no line markers: the user says it.
    app->add_option("-p,--pixels", o->pixels, "Pixels per line (16-bit samples); required")
        ->required()
        ->check(CLI::Range(1, 1 << 20));
    app->add_option("-o,--output", o->outputs, "Output file (repeatable)");
    app->add_option("-f,--format", o->format, "Format of every -o file")
        ->check(CLI::IsMember({"raw", "csv", "png", "hdf5"}));
    app->add_flag("--compress", o->compress, "Compress the line data of HDF5 files (gzip)");
    // For the benchmark of the flush's cost; 0 flushes only at the end.
    app->add_option("--hdf5-flush-interval", o->flush_seconds, "Seconds between flushes of HDF5 files")
        ->check(CLI::NonNegativeNumber)
        ->group("");
    app->add_option("--png-depth", o->png_depth,
                    "Bits per sample of PNG waterfalls: 8 scales the capture's range for looking, 16 keeps the "
                    "sample values")
        ->check(CLI::IsMember({8, 16}))
        ->capture_default_str();
    app->add_option("--profile", o->profile,
                    "Plot of the mean line against pixel index; PNG, SVG or PDF by the name's extension");
    add_stream_options(*app, o->fifo_size, o->packet_length, "Ring-buffer size in bytes");
    app->add_option("--stall-timeout", o->stall_seconds, "End the capture after this many seconds without data")
        ->check(kFiniteSeconds)
        ->capture_default_str();
    app->add_option("--progress", o->progress, "Progress display on stderr")
        ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
        ->capture_default_str();
    app->add_flag("--json", o->json, "Print the summary as JSON");
    add_capture_settings_options(*app, o->settings);
    return {app, [o] { return run_capture(*o); }};
}

} // namespace kelvane_tool
