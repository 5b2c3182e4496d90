// The bulk transfer length that carries a given line rate. The library reads the stream one
// synchronous transfer at a time, with a time-out of 1000 ms per transfer, and drops a
// transfer that times out or ends short; so a transfer must be long enough that the fixed
// cost of each one is small against the stream, and short enough to fill well within the
// time-out at the camera's rate.
#pragma once

#include <cstdint>

namespace kelvane_gst {

struct TransferLimits {
    int minimum = 2048;            // the library's stream never transfers less
    int maximum = 1 << 20;         // and we never ask for more than this at once
    int packet = 512;              // a high-speed bulk packet: lengths are multiples of it
    double fill_seconds = 0.01;    // the time one transfer should take to fill
    double timeout_seconds = 0.5;  // at most half the library's 1000 ms time-out
};

// A multiple of limits.packet from limits.minimum to limits.maximum (and at most a quarter
// of the ring buffer, so the reader thread never waits for room for a whole transfer) that
// fills in about limits.fill_seconds at bytes_per_second, and never takes longer than
// limits.timeout_seconds to fill unless even the minimum does.
int transfer_length_for(double bytes_per_second, int ring_buffer_size, const TransferLimits& limits = {});

// Seconds one transfer of length bytes takes to fill at bytes_per_second.
double fill_time(int length, double bytes_per_second);

} // namespace kelvane_gst
