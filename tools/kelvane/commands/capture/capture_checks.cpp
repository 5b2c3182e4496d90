/*
 * Checks the options of a capture against each other and refuses combinations that cannot work
 * with a UsageError that names the option. check_capture_options is the way in: it resolves the
 * output formats first, because the limit and processing checks need them, and returns them in the
 * order of the output paths. The options are only read and nothing is kept between calls. An
 * unsuitable transfer length draws a warning on stderr and lets the capture go on.
 */
#include "commands/capture/capture_checks.h"

#include "camera/errors.h"
#include "camera/transfer_length.h"
#include "outputs/profile_output.h"

#include <algorithm>
#include <cstdio>

namespace kelvane_tool {
namespace {

// The format of each -o file: --format, else the file's extension.
std::vector<const OutputFormat*> formats_of(const CaptureOptions& o)
{
    // Null without --format; each path then decides by its extension.
    const OutputFormat* forced = o.format ? find_output_format(*o.format) : nullptr;
    std::vector<const OutputFormat*> formats;
    for (const auto& path : o.outputs)
        formats.push_back(forced ? forced : &format_of_path(path));
    return formats;
}

void check_limits(const CaptureOptions& o, const std::vector<const OutputFormat*>& formats)
{
    // Without a pixel count there is no line size to divide by, so the check is left out here.
    if (o.pixels > 0)
        check_line_bytes(o);
    // A max_lines of 0 means no limit. Only --lines can be compared, since a capture by seconds
    // does not know its line count beforehand.
    for (const OutputFormat* format : formats)
        if (format->max_lines != 0 && o.lines && *o.lines > format->max_lines)
            throw UsageError(std::string("capture: a ") + format->what + " holds at most " + std::to_string(format->max_lines) + " lines, not --lines " +
                             std::to_string(*o.lines));
    if (o.profile)
        check_profile_name(*o.profile);
    // Two outputs on standard output would mix their bytes in one stream.
    if (std::count(o.outputs.begin(), o.outputs.end(), "-") > 1)
        throw UsageError("capture: -o - (standard output) can be given once");
}

// The bulk endpoint sends packets of 512 bytes. A transfer length that is not a multiple of
// that ends inside a packet: a camera that fills its packets overruns the transfer, which
// then fails, and the library keeps only complete transfers.
void warn_about_packet_length(int packet_length)
{
    if (packet_length % kBulkPacketSize == 0)
        return;
    // The integer division rounds down. With packets of 512 bytes, 5000 gives 9 * 512 = 4608, and
    // the message offers 4608 and 5120.
    const int below = packet_length / kBulkPacketSize * kBulkPacketSize;
    std::fprintf(stderr,
                 "kelvane: warning: --packet-length %d is not a multiple of the bulk endpoint's packet size "
                 "(%d bytes); a camera that sends full packets overruns each transfer, and transfers that fail "
                 "or end short are dropped. A multiple such as %d or %d is safe.\n",
                 packet_length, kBulkPacketSize, below, below + kBulkPacketSize);
}

// Processed spectra go into HDF5 files only: every output must be one.
void check_processing(const CaptureOptions& o, const std::vector<const OutputFormat*>& formats)
{
    if (!o.processing.any())
        return;
    const std::string refusal = "capture: processing options (--average, --dark, --reference, --quantity, --boxcar, "
                                "--peaks) write processed spectra into HDF5 files only";
    if (formats.empty())
        throw UsageError(refusal + "; give -o FILE.h5");
    // formats[i] belongs to o.outputs[i], which lets the message name the file that does not fit.
    for (std::size_t i = 0; i < formats.size(); ++i)
        if (std::string(formats[i]->name) != "hdf5")
            throw UsageError(refusal + ", not into the " + formats[i]->what + " " + o.outputs[i] +
                             "; capture it without them, or write FILE.h5");
    if (o.profile)
        throw UsageError(refusal + ", not into --profile " + *o.profile + "; capture it without them");
    // An odd width has a middle pixel with equally many neighbours on both sides. 1 passes; 0
    // counts as even and is refused.
    if (o.processing.boxcar % 2 == 0)
        throw UsageError("capture: --boxcar must be an odd number of pixels");
}

} // namespace

void check_line_bytes(const CaptureOptions& o)
{
    const std::uint64_t line_bytes = o.line_bytes();
    // Divides instead of multiplying, because the product itself could wrap around. With lines of
    // 4096 bytes, 4503599627370495 lines pass and one more is refused. The line size must not be 0
    // here.
    if (o.lines && *o.lines > UINT64_MAX / line_bytes)
        throw UsageError("capture: --lines " + std::to_string(*o.lines) + " lines of " + std::to_string(o.pixels) +
                         " pixels are more bytes than a 64-bit count holds; at most " +
                         std::to_string(UINT64_MAX / line_bytes) + " lines");
}

// The checks run one after the other and the first that throws ends them, so the user gets one
// message at a time.
std::vector<const OutputFormat*> check_capture_options(const CaptureOptions& o)
{
    if (!o.lines && !o.seconds)
        throw UsageError("capture: give --lines N or --seconds S");
    check_channel_counts(o.settings, "capture");
    const auto formats = formats_of(o);
    check_limits(o, formats);
    check_processing(o, formats);
    if (o.packet_length != 0)
        warn_about_packet_length(o.packet_length);
    return formats;
}

} // namespace kelvane_tool
