// `kelvane capture`: read line data for a number of lines or seconds into raw, CSV and PNG
// files and a profile plot, with progress on stderr and a summary at the end.
#include "camera.h"
#include "commands.h"
#include "errors.h"
#include "format.h"
#include "kelvane.h"
#include "outputs.h"
#include "progress.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane_tool {
namespace {

// Only an ending by signal returns this value; a lost camera and a stalled stream return 1
// instead.
constexpr int kExitInterrupted = 130;       // 128 + SIGINT, as shells report it
constexpr unsigned int kWaitMs = 100;       // one wait for line data
constexpr double kProbeInterval = 0.5;      // seconds without data before asking the camera
constexpr std::size_t kChunk = 1 << 20;     // bytes taken from the ring buffer at most at once
constexpr int kDefaultFifoSize = KELVANE_DEFAULT_FIFO_SIZE;   // the library's defaults
constexpr int kDefaultPacketLength = KELVANE_DEFAULT_PACKET_LENGTH;

// Filled by the options declared in add_capture_command and only read from run_capture on. One of
// lines and seconds has to be set: the parser refuses both together, run_capture refuses neither.
struct CaptureOptions {
    CameraSelection selection;
    std::optional<std::uint64_t> lines;
    std::optional<double> seconds;
    // The 0 is a placeholder. The option is required and at least 1, and the loop relies on that
    // when it divides by the line size.
    int pixels = 0;
    std::vector<std::string> outputs;
    std::optional<std::string> format;
    std::optional<std::string> profile;
    int fifo_size = kDefaultFifoSize;
    int packet_length = kDefaultPacketLength;
    double stall_seconds = 5;
    std::string progress = "auto";
    bool json = false;
};

// ---- Ctrl-C ----

std::atomic<bool> stop_requested{false};

// Does nothing but set a flag, because a signal handler may do very little safely. The capture
// loop looks at the flag once per pass.
extern "C" void on_stop_signal(int)
{
    stop_requested.store(true);
}

// Catches SIGINT and SIGTERM while it lives, so that the capture ends and keeps its data.
class StopSignals {
public:
    // The flag is cleared before the handlers go in; the other way round, a signal arriving in
    // between would be wiped out.
    StopSignals()
    {
        stop_requested.store(false);
        // Zeroed, so SA_RESTART is not set and a blocking system call may return early when the
        // signal arrives.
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
    // pixels must be at least 1: with an empty line buffer the loop in feed would take no bytes
    // and not end.
    explicit LineCutter(int pixels) : bytes_(2 * static_cast<std::size_t>(pixels)), samples_(pixels) {}

    // Keeps an unfinished line in bytes_ between calls, so the data may be cut anywhere. With 4
    // pixels (8 bytes a line), a call with 5 bytes reaches no sink; 12 more complete one line with
    // 3, a second with 8, and leave 1 byte waiting.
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
                // The low byte comes first: 0x34 0x12 becomes 0x1234. Shifting gives the same
                // value on a host of either byte order.
                for (std::size_t i = 0; i < samples_.size(); ++i)
                    samples_[i] = static_cast<std::uint16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8);
                // The pointer leads into samples_, which the next line overwrites; a sink that
                // needs the samples later has to copy them.
                sink(samples_.data());
                filled_ = 0;
            }
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
    // Bytes held of the current line; less than a full line whenever feed returns.
    std::size_t filled_ = 0;
    std::vector<std::uint16_t> samples_;
};

// ---- The capture ----

enum class Ending { complete, interrupted, camera_lost, stalled };

struct Result {
    Ending ending = Ending::complete;
    std::string problem;  // what went wrong, for camera_lost and stalled
    ProgressState state;
    // The last value of ls_getfps, which the summary prints as bytes per second.
    int library_fps = 0;
    // The highest fill seen just before a read, as a fraction: 0.25 is printed as 25.0%.
    double peak_fill = 0;
};

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time can neither end a timed capture nor
// look like a stall.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each pass tests for a stop and for the target first, then waits, reads and hands the data on.
// Progress towards the end is counted in bytes; lines are derived from them, so an unfinished last
// line shows in the byte count but not in the line count.
Result run_capture_loop(const CaptureOptions& o, std::vector<std::unique_ptr<Output>>& outputs)
{
    const int pixels = o.pixels;
    const std::uint64_t line_bytes = 2 * static_cast<std::uint64_t>(pixels);
    // UINT64_MAX stands for no target yet, which is how a capture by seconds starts. 1000 lines of
    // 2048 pixels give 1000 * 4096 = 4096000 bytes.
    std::uint64_t target_bytes = o.lines ? *o.lines * line_bytes : UINT64_MAX;
    const double target_seconds = o.seconds.value_or(0);

    // The three named styles are taken as given; "auto" falls through to the automatic choice.
    ProgressStyle style = o.progress == "bar" ? ProgressStyle::bar
                          : o.progress == "lines" ? ProgressStyle::lines
                          : o.progress == "none" ? ProgressStyle::none
                                                 : automatic_progress_style();
    Progress progress(style, o.lines.value_or(0), target_seconds);
    LineCutter cutter(pixels);
    std::vector<std::uint8_t> buffer(kChunk);
    Result r;

    const auto start = Clock::now();
    // Both count seconds from the start. Beginning at 0 makes the wait for the first data idle
    // time too, so a camera that never sends ends as stalled.
    double last_data = 0;
    double last_probe = 0;
    while (true) {
        r.state.elapsed = seconds_since(start);
        // Tested before the target, so a stop seen in the same pass as the last bytes still ends
        // as interrupted.
        if (stop_requested.load()) {
            r.ending = Ending::interrupted;
            break;
        }
        // When the time is up, the time limit becomes a byte target, rounded up to a whole line:
        // with lines of 4096 bytes and 10000 bytes read it is 12288. With nothing read it is 0,
        // and the capture ends at once as complete.
        if (o.seconds && r.state.elapsed >= target_seconds && target_bytes == UINT64_MAX)
            target_bytes = (r.state.bytes + line_bytes - 1) / line_bytes * line_bytes;  // finish the line
        if (r.state.bytes >= target_bytes)
            break;

        // The return value is not used; the byte count asked for next decides whether data came.
        ls_waitforpipe(kWaitMs);
        // Without a buffer the call serves as a query for the bytes waiting. Zero and negative
        // results both take the path for no data.
        const int waiting = ls_getpipe(nullptr, 0);
        r.library_fps = ls_getfps();
        // Taken again because the wait may have used up time that belongs to the idle period.
        r.state.elapsed = seconds_since(start);
        if (waiting <= 0) {
            const double idle = r.state.elapsed - last_data;
            // The left side works out to the time since last_probe, which arriving data also moves
            // forward. With the last data at 10.0 s, the camera is asked at about 10.5 s, 11.0 s
            // and so on while nothing comes.
            if (idle - (last_probe - last_data) >= kProbeInterval) {
                // No data for a while: is the camera still there?
                last_probe = r.state.elapsed;
                unsigned char status = 0;
                // Only whether the camera answers matters here; the status byte itself is not
                // looked at.
                const int rc = ls_ep6stat(&status, kTimeoutMs);
                if (rc != 0) {
                    r.ending = Ending::camera_lost;
                    r.problem = describe("the camera stopped answering during the capture", rc);
                    break;
                }
            }
            // Reached while the camera still answers but sends nothing. Idle time runs from the
            // last data and not from the last probe, so probing does not put this end off.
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
        // Moving both together restarts the stall time and the probe interval at once.
        last_data = last_probe = r.state.elapsed;
        // Measured before this read takes its share out, so it shows how close the buffer came to
        // being full.
        r.state.fill = static_cast<double>(waiting) / o.fifo_size;
        r.peak_fill = std::max(r.peak_fill, r.state.fill);

        // The smallest of what waits, what the target still lacks and what the buffer holds, so no
        // byte past the last wanted line is taken. The subtraction cannot wrap, because the loop
        // has already ended once the target is reached, and at most 1 << 20 bytes fit the cast to
        // int.
        const std::uint64_t want = std::min<std::uint64_t>({static_cast<std::uint64_t>(waiting),
                                                            target_bytes - r.state.bytes, buffer.size()});
        const int got = ls_getpipe(buffer.data(), static_cast<int>(want));
        // A negative result counts as no bytes, so it cannot turn into a huge unsigned count.
        const auto count = static_cast<std::size_t>(std::max(got, 0));
        // Each output gets the bytes as they came as well as the lines cut from them; an
        // unfinished line reaches only bytes().
        for (auto& out : outputs)
            out->bytes(buffer.data(), count);
        cutter.feed(buffer.data(), count, [&](const std::uint16_t* samples) {
            for (auto& out : outputs)
                out->line(samples);
        });
        r.state.bytes += count;
        // Derived from the total and rounded down, so reads that end inside a line need no
        // bookkeeping here.
        r.state.lines = r.state.bytes / line_bytes;
        progress.update(r.state);
    }
    // Taken once more because the loop can end in the middle of a pass; the summary's rate is
    // computed from this time.
    r.state.elapsed = seconds_since(start);
    progress.finish(r.state);
    return r;
}

// The format of each -o file, checked before the camera is opened.
std::vector<Format> output_formats(const CaptureOptions& o)
{
    // The option accepts only raw, csv and png, so a value that is neither of the first two is
    // png.
    std::optional<Format> forced;
    if (o.format)
        forced = *o.format == "raw" ? Format::raw : *o.format == "csv" ? Format::csv : Format::png;
    std::vector<Format> formats;
    // One entry per path and in the same order, because open_outputs pairs them by index.
    for (const auto& path : o.outputs)
        formats.push_back(forced ? *forced : format_from_extension(path));
    return formats;
}

// formats has to come from output_formats for the same options: formats[i] belongs to
// o.outputs[i]. The profile has no entry there and goes last.
std::vector<std::unique_ptr<Output>> open_outputs(const CaptureOptions& o, const std::vector<Format>& formats)
{
    std::vector<std::unique_ptr<Output>> outputs;
    for (std::size_t i = 0; i < o.outputs.size(); ++i)
        outputs.push_back(make_output(o.outputs[i], formats[i], o.pixels));
    if (o.profile)
        outputs.push_back(make_profile_output(*o.profile, o.pixels));
    return outputs;
}

const char* ending_name(Ending e)
{
    // Has to name every Ending, since at() throws for a missing one.
    static const std::map<Ending, const char*> names = {{Ending::complete, "complete"},
                                                        {Ending::interrupted, "interrupted"},
                                                        {Ending::camera_lost, "camera lost"},
                                                        {Ending::stalled, "no data"}};
    return names.at(e);
}

// Writes to stdout while the messages of run_capture go to stderr, so the JSON can be piped on its
// own.
void print_summary(const CaptureOptions& o, const Result& r, const std::vector<std::pair<std::string, std::string>>& written)
{
    // An elapsed time of 0 gives a rate of 0 instead of a division by zero.
    const double rate = r.state.elapsed > 0 ? r.state.bytes / r.state.elapsed : 0;
    if (o.json) {
        nlohmann::ordered_json files = nlohmann::ordered_json::array();
        for (const auto& [path, what] : written)
            files.push_back({{"path", path}, {"content", what}});
        const nlohmann::ordered_json summary = {{"ended", ending_name(r.ending)},
                                        {"pixels", o.pixels},
                                        {"lines", r.state.lines},
                                        {"bytes", r.state.bytes},
                                        {"seconds", r.state.elapsed},
                                        {"bytes_per_second", rate},
                                        {"library_bytes_per_second", r.library_fps},
                                        {"ring_buffer_size", o.fifo_size},
                                        {"ring_buffer_peak_fill", r.peak_fill},
                                        {"files", files}};
        std::printf("%s\n", summary.dump(2).c_str());
        return;
    }
    std::printf("capture %s: %llu lines of %d pixels, %llu bytes in %.2f s\n",
                r.ending == Ending::complete || r.ending == Ending::interrupted ? ending_name(r.ending)
                : r.ending == Ending::camera_lost ? "ended, camera lost" : "ended, no data",
                static_cast<unsigned long long>(r.state.lines), o.pixels,
                static_cast<unsigned long long>(r.state.bytes), r.state.elapsed);
    std::printf("throughput: %s/s measured, %s/s reported by the library (ls_getfps)\n",
                human_bytes(rate).c_str(), human_bytes(r.library_fps).c_str());
    std::printf("ring buffer: peak fill %.1f%% of %s\n", r.peak_fill * 100, human_bytes(o.fifo_size).c_str());
    for (const auto& [path, what] : written)
        std::printf("%s: %s\n", path.c_str(), what.c_str());
}

// Options and formats are checked before the library and the camera are touched. After the loop
// the camera is closed first, then the outputs are finished, and the summary comes last because it
// needs their descriptions.
int run_capture(const CaptureOptions& o)
{
    if (!o.lines && !o.seconds)
        throw UsageError("capture: give --lines N or --seconds S");
    if (o.outputs.empty() && !o.profile)
        std::fprintf(stderr, "kelvane: no output file given; the data is counted and dropped\n");

    const auto formats = output_formats(o);

    ls_initialize(o.fifo_size, o.packet_length);
    OpenCamera camera(o.selection);
    auto outputs = open_outputs(o, formats);

    Result result;
    {
        // The block confines the handlers to the loop. After it Ctrl-C acts as it did before, so
        // closing the camera or finishing a file can still be broken off.
        StopSignals signals;
        result = run_capture_loop(o, outputs);
    }
    const int closed = camera.close();
    // After a lost camera a failing close adds nothing to the loss reported below. In the other
    // cases it is printed but leaves the exit status alone.
    if (closed != 0 && result.ending != Ending::camera_lost)
        std::fprintf(stderr, "kelvane: %s\n", describe("closing the camera", closed).c_str());

    std::vector<std::pair<std::string, std::string>> written;
    // Every output is finished whatever the ending was, so an interrupted or stalled capture keeps
    // its data too. The returned text becomes the description in the summary.
    for (auto& out : outputs)
        written.emplace_back(out->path(), out->finish());
    print_summary(o, result, written);

    switch (result.ending) {
    case Ending::complete:
        return 0;
    case Ending::interrupted:
        std::fprintf(stderr, "kelvane: capture interrupted; the files hold what arrived\n");
        return kExitInterrupted;
    // Lost camera and stall both arrive here, and the loop has set problem for each.
    default:
        std::fprintf(stderr, "kelvane: %s; the files hold what arrived\n", result.problem.c_str());
        return 1;
    }
}

} // namespace

// CLI11 keeps references to the fields of the options and fills them while parsing, after this
// function has returned. The shared pointer held by the returned action keeps them alive until
// then.
Command add_capture_command(CLI::App& parent)
{
    auto o = std::make_shared<CaptureOptions>();
    auto* app = parent.add_subcommand("capture", "Read line data into files");
    app->footer("Outputs: -o FILE, repeatable; the format follows the extension (.raw/.bin/.dat raw "
                "bytes, .csv one row per line, .png waterfall image) unless --format is given.\n"
                "Ctrl-C ends the capture early; the camera is closed and the files keep what arrived.\n"
                "Exit status: 0 done, 1 failure (also camera lost during the capture), 2 usage, 130 interrupted.");
    add_selection_options(*app, o->selection);
    auto* lines = app->add_option("-n,--lines", o->lines, "Number of lines to capture")->check(CLI::PositiveNumber);
    auto* seconds = app->add_option("-d,--seconds", o->seconds, "Capture for this many seconds")
                        ->check(CLI::PositiveNumber);
    // This only rules out giving both; that one of them is given is checked in run_capture.
    lines->excludes(seconds);
    // The camera reports no line length, and the stream has no line markers: the user says it.
    app->add_option("-p,--pixels", o->pixels, "Pixels per line (16-bit samples); required")
        ->required()
        ->check(CLI::Range(1, 1 << 20));
    app->add_option("-o,--output", o->outputs, "Output file (repeatable)");
    app->add_option("-f,--format", o->format, "Format of every -o file")
        ->check(CLI::IsMember({"raw", "csv", "png"}));
    app->add_option("--profile", o->profile, "Plot of the mean line against pixel index (PNG)");
    app->add_option("--fifo-size", o->fifo_size, "Ring-buffer size in bytes")
        ->check(CLI::Range(1 << 20, 1 << 30))
        ->capture_default_str();
    app->add_option("--packet-length", o->packet_length, "Bulk transfer length in bytes")
        ->check(CLI::Range(2048, 1 << 24))
        ->capture_default_str();
    app->add_option("--stall-timeout", o->stall_seconds, "End the capture after this many seconds without data")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app->add_option("--progress", o->progress, "Progress display on stderr")
        ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
        ->capture_default_str();
    app->add_flag("--json", o->json, "Print the summary as JSON");
    return {app, [o] { return run_capture(*o); }};
}

} // namespace kelvane_tool
