/*
 * Picks a bulk transfer length from the stream's byte rate, cut to whole packets and kept between
 * the minimum and a share of the ring buffer.
 */
#include "TransferLength.h"

#include <algorithm>
#include <cmath>

namespace kelvane_gst {

int transfer_length_for(double bytes_per_second, int ring_buffer_size, const TransferLimits& limits)
{
    const int packet = limits.packet;
    const int maximum = std::max(limits.minimum, std::min(limits.maximum, ring_buffer_size / 4) / packet * packet);
    // Also true for NaN, which must not reach the cast to int.
    if (!(bytes_per_second > 0))
        return limits.minimum;
    // Both bounds in bytes, taken in doubles: a line rate may be far beyond any length.
    const double wanted = bytes_per_second * limits.fill_seconds;
    const double within_timeout = bytes_per_second * limits.timeout_seconds;
    const double length = std::min({wanted, within_timeout, static_cast<double>(maximum)});
    // With the default limits and a 4 MiB ring buffer, 10,000,000 bytes/s wants 100,000 bytes: 195
    // whole packets, so 99,840.
    const int packets = static_cast<int>(std::floor(length / packet));
    return std::clamp(packets * packet, limits.minimum, maximum);
}

double fill_time(int length, double bytes_per_second)
{
    return bytes_per_second > 0 ? length / bytes_per_second : INFINITY;
}

} // namespace kelvane_gst
