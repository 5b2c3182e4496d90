/*
 * Turns the command line of the capture into a CaptureOptions. Each option is bound to a field,
 * which CLI11 fills while parsing, so the struct must live until the command has run;
 * add_capture_command sees to that with a shared pointer. Validators refuse single values that are
 * out of range. Rules that need more than one option or the camera file are mostly left to the
 * checks and to run_capture, apart from the exclusion of a line count with a duration. An option
 * that is not given leaves the field's default from the struct in place.
 */
#include "commands/capture/capture_options.h"

#include "camera/exit_codes.h"
#include "kelvane_limits.h"
#include "outputs/output_registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kelvane_tool {
namespace {

// A number of seconds: finite and above zero (CLI11's PositiveNumber lets nan and inf by).
const CLI::Validator kFiniteSeconds(
    [](std::string& text) {
        double value = 0;
        // CLI11 takes a returned text as the error message and an empty one as success. The tests
        // run on the converted value, so "nan" and "inf" are caught after a conversion that
        // accepts them, and "0" and "-1" fail the last test.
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
        // from_chars skips no spaces and takes no plus sign, and for an unsigned value no minus
        // sign either. It stops at the first character that is not a digit, so the end has to be
        // compared too: "1e6" would otherwise pass as 1. A number above 64 bits sets ec, and "0"
        // parses but is refused here.
        if (text.empty() || ec != std::errc() || ptr != end || value == 0)
            return "a whole number of lines from 1 to " + std::to_string(UINT64_MAX) + " is needed, not " + text;
        return std::string();
    },
    "LINES >= 1");

// The format list and the exit codes are put in at run time and follow their definitions. Other
// facts are plain text, such as the default of 1 for --settle-lines and the flush once a second,
// and have to be changed by hand together with the defaults in CaptureOptions.
std::string footer()
{
    return "Outputs: -o FILE, repeatable; the format follows the extension (" + output_formats_help() +
           ") unless --format is given. Raw and CSV files get the same settings in a JSON file "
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
           "Processing options (--average, --dark, --reference, --quantity, --boxcar, --peaks, as `kelvane "
           "spectrum` takes them) write processed spectra beside the raw lines, one per --average lines, in "
           "/entry/spectra (NXdata: data, mask, first_line, wavelength_nm when the camera file is calibrated, "
           "peaks) with how they were made in /entry/process (NXprocess); they need HDF5 outputs only. "
           "Without --pixels the line length is the camera file's.\n"
           "Ctrl-C or SIGTERM ends the capture early; the camera is closed and the files keep what arrived.\n"
           "Settings (--inttime, --gain, --offset, --mode) are sent after the camera is opened and before "
           "anything is recorded, and each is acknowledged by the camera before the next. A line has the new "
           "settings, that is they took effect, when the camera began it after the last acknowledgement. "
           "Lines begun earlier are still on their way: those in the ring buffer at that moment and in the "
           "transfer under way. The tool drops them, rounded up to whole lines so that the stream stays "
           "aligned, and --settle-lines more (default 1) for the line the sensor was integrating; only then "
           "does recording start. Raise --settle-lines for a camera that buffers lines of its own.\n"
           "Exit status: " + std::to_string(kExitSuccess) + " done, " + std::to_string(kExitFailure) +
           " failure (also an output that failed, or the camera lost during the capture), " +
           std::to_string(kExitUsage) + " usage, " + std::to_string(kExitInterrupted) + " interrupted (Ctrl-C), " +
           std::to_string(kExitTerminated) + " terminated (SIGTERM).";
}

void add_settings_options(CLI::App& app, CaptureOptions& o)
{
    SettingsChange& s = o.settings;
    // Used for both gain and offset. The range applies to each value by itself, so in "5,6,7" the
    // three numbers are checked one by one after the split at the commas.
    const auto adc_value = CLI::Range(0u, KELVANE_ADC_REGISTER_MAX);
    app.add_option("-t,--inttime", s.integration_time, "Integration time to set before recording (as `kelvane set`)");
    app.add_option("--gain", s.gain, "ADC gain to set before recording: one value, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    app.add_option("--offset", s.offset, "ADC offset to set before recording: one value, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    // run_capture copies this flag into the processing options as well, so it also lets through
    // darks and references taken under other conditions.
    app.add_flag("--force", s.force, "Skip the check of --inttime against the sensor's limits (as `kelvane set`)");
    app.add_option("--mode", s.mode, "Mode (0 to " + std::to_string(KELVANE_MODE_MAX) + ") to set before recording")
        ->check(CLI::Range(0u, unsigned(KELVANE_MODE_MAX)));
    // 0 is allowed and drops just what was stored or under way. The value is a count of lines, so
    // the time it costs grows with the line length and the integration time.
    app.add_option("--settle-lines", o.settle_lines,
                   "Lines dropped after a setting beyond those stored or under way when it was acknowledged")
        ->check(CLI::Range(0u, 1000000u))
        ->capture_default_str();
}

} // namespace

bool CaptureOptions::writes_stdout() const
{
    // An exact "-" among the -o files counts, wherever it stands in the list; the --profile name
    // is not looked at. run_capture uses the answer to keep the summary out of the data stream.
    return std::count(outputs.begin(), outputs.end(), "-") > 0;
}

void add_capture_options(CLI::App& app, CaptureOptions& o)
{
    app.footer(footer());
    add_selection_options(app, o.selection);
    // Both are optional fields, so the loop can tell "not given" from a value. With neither set,
    // its byte target stays at the maximum and no planned end is reached.
    auto* lines = app.add_option("-n,--lines", o.lines, "Number of lines to capture")->check(kLineCount);
    auto* seconds = app.add_option("-d,--seconds", o.seconds, "Capture for this many seconds")->check(kFiniteSeconds);
    lines->excludes(seconds);
    // The camera reports no line length, and the stream has no line markers: the user says it.
    app.add_option("-p,--pixels", o.pixels, "Pixels per line (16-bit samples); default: the camera file's")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("-o,--output", o.outputs, "Output file (repeatable)");
    // One format holds for the whole list of -o files; without it, each file's extension decides.
    app.add_option("-f,--format", o.format, "Format of every -o file")->check(CLI::IsMember(output_format_names()));
    app.add_flag("--compress", o.compress, "Compress the line data of HDF5 files (gzip)");
    // For the benchmark of the flush's cost; 0 flushes only at the end.
    app.add_option("--hdf5-flush-interval", o.flush_seconds, "Seconds between flushes of HDF5 files")
        ->check(CLI::NonNegativeNumber)
        ->group("");
    app.add_option("--png-depth", o.png_depth,
                   "Bits per sample of PNG waterfalls: 8 scales the capture's range for looking, 16 keeps the "
                   "sample values")
        ->check(CLI::IsMember({8, 16}))
        ->capture_default_str();
    app.add_option("--profile", o.profile,
                   "Plot of the mean line against pixel index; PNG, SVG or PDF by the name's extension");
    add_stream_options(app, o.fifo_size, o.packet_length, "Ring-buffer size in bytes");
    // Zero would end the capture at the first wait without data, and with nan or infinity the
    // loop's comparison would never be true, so the stall would go unnoticed.
    app.add_option("--stall-timeout", o.stall_seconds, "End the capture after this many seconds without data")
        ->check(kFiniteSeconds)
        ->capture_default_str();
    // progress_style in the capture loop maps these names and treats one it does not know as
    // "auto". A new style has to be added in both places.
    app.add_option("--progress", o.progress, "Progress display on stderr")
        ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
        ->capture_default_str();
    app.add_flag("--json", o.json, "Print the summary as JSON");
    add_settings_options(app, o);
    add_processing_options(app, o.processing, true);
}

} // namespace kelvane_tool
