/*
 * Chooses how many bytes one transfer carries and decides whether an open stream may keep its
 * length. The rate comes from the integration time. If that is known before the open, the choice
 * is final; if not, the stream starts with the default, the camera is asked once open, and the
 * caller opens it again when the second step returns true.
 */
#include "camera/transfer_length.h"

#include "camera/open_camera.h"
#include "kelvane.h"
#include "kelvane_config.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kelvane_tool {
namespace {

constexpr double kFillLimitSeconds = 0.25;  // a quarter of the library's 1000 ms time-out

} // namespace

double line_rate_of_inttime(unsigned int inttime_us)
{
    return inttime_us > 0 ? 1e6 / inttime_us : 0;
}

int transfer_length_for(double lines_per_second, int line_bytes)
{
    // Written as a negated comparison so that a rate that is no number also gets the default.
    if (!(lines_per_second > 0) || line_bytes <= 0)
        return KELVANE_DEFAULT_PACKET_LENGTH;
    const double wanted = lines_per_second * line_bytes / kTransfersPerSecond;
    // Whole lines in whole packets, where a transfer that long fits under the maximum.
    const long long both = std::lcm(static_cast<long long>(line_bytes), static_cast<long long>(kBulkPacketSize));
    // Lines of 3000 bytes and packets of 512 meet at 192000 bytes; where such a common length
    // exceeds the maximum, whole packets alone are the unit.
    const long long unit = both <= kMaximumTransferLength ? both : kBulkPacketSize;
    long long length = 0;
    // Rounds down to whole units: 1050 lines of 4096 bytes a second at 100 transfers a second want
    // 43008 bytes, which gives 10 lines or 40960 bytes.
    if (wanted >= unit)
        length = std::min(static_cast<long long>(wanted / unit), kMaximumTransferLength / unit) * unit;
    else  // less than one unit: whole packets, rounded up
        length = static_cast<long long>(std::ceil(wanted / kBulkPacketSize)) * kBulkPacketSize;
    return static_cast<int>(std::clamp<long long>(length, kMinimumTransferLength, kMaximumTransferLength));
}

bool transfer_length_serves(int length, double lines_per_second, int line_bytes)
{
    const double bytes_per_second = lines_per_second * line_bytes;
    // Without a known rate there is nothing to judge the length by, so the stream is left as it
    // is.
    if (!(bytes_per_second > 0) || length == transfer_length_for(lines_per_second, line_bytes))
        return true;
    // The first bound limits a length that is too long for the rate, the second one that is too
    // short. At 1000 lines of 4096 bytes a second, 4096-byte transfers would need 1000 a second
    // and do not serve.
    return length / bytes_per_second <= kFillLimitSeconds && bytes_per_second / length <= 2.0 * kTransfersPerSecond;
}

std::string TransferLength::describe() const
{
    if (!automatic)
        return std::to_string(length) + " bytes (--packet-length)";
    if (inttime_us == 0)
        return std::to_string(length) + " bytes (the library's default: the camera's line rate is unknown)";
    char text[160];
    std::snprintf(text, sizeof text, "%d bytes (%s %.0f lines/s: integration time %u \xC2\xB5s%s)", length,
                  kept ? "the library's default, which serves" : "chosen for", lines_per_second, inttime_us,
                  reopened ? "; the camera was opened again for it" : "");
    return text;
}

TransferLength transfer_length_before_open(int packet_length, unsigned int inttime_us, int line_bytes)
{
    TransferLength t;
    if (packet_length != 0) {
        t.length = packet_length;
        t.automatic = false;
        return t;
    }
    t.inttime_us = inttime_us;
    t.lines_per_second = line_rate_of_inttime(inttime_us);
    t.length = transfer_length_for(t.lines_per_second, line_bytes);
    return t;
}

bool transfer_length_after_open(TransferLength& transfer, int line_bytes)
{
    // A given length is left alone, and so is one already chosen from an integration time.
    if (!transfer.automatic || transfer.inttime_us != 0)
        return false;
    unsigned int inttime = 0;
    if (ls_getinttime(&inttime, kTimeoutMs) != 0 || inttime == 0)
        return false;  // the rate stays unknown: the default length goes on
    transfer.inttime_us = inttime;
    transfer.lines_per_second = line_rate_of_inttime(inttime);
    if (transfer_length_serves(transfer.length, transfer.lines_per_second, line_bytes)) {
        // Set when the open stream's length is good enough without being the one the rule would
        // choose.
        transfer.kept = transfer.length != transfer_length_for(transfer.lines_per_second, line_bytes);
        return false;
    }
    transfer.length = transfer_length_for(transfer.lines_per_second, line_bytes);
    // Marked before the reopening itself, which the caller has to carry out on true.
    transfer.reopened = true;
    return true;
}

} // namespace kelvane_tool
