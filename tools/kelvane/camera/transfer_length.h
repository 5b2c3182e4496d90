// The stream's bulk transfer length, chosen from the camera's line rate.
//
// The library reads the line data one synchronous transfer at a time and drops a transfer
// that has not filled within its time-out (1000 ms) whole. A short transfer costs the host a
// round trip every few lines and cannot carry a fast camera (4096 bytes carry about 5,500
// lines of 2048 pixels a second through the virtual camera, of 13,000); a long one fills
// slowly at a low rate and, past the time-out, loses everything. So the length aims at
// KELVANE_TRANSFERS_PER_SECOND transfers a second (10 ms of the camera's data each), in whole
// lines and whole 512-byte packets where it can, within the library's shortest length and
// KELVANE_MAX_PACKET_LENGTH. The Python package's stream() follows the same rule
// (python/kelvane/_stream.py) with the same numbers (CMakeLists.txt).
#pragma once

#include "kelvane_limits.h"

#include <string>

namespace kelvane_tool {

constexpr int kMinimumTransferLength = KELVANE_MIN_PACKET_LENGTH;
constexpr int kMaximumTransferLength = KELVANE_MAX_PACKET_LENGTH;
constexpr int kTransfersPerSecond = KELVANE_TRANSFERS_PER_SECOND;
constexpr int kBulkPacketSize = 512;  // high-speed bulk endpoint 0x86

// Lines per second of a camera whose line period is its integration time (µs); 0 for 0.
double line_rate_of_inttime(unsigned int inttime_us);

// The rule: the transfer length for a camera sending lines_per_second lines of line_bytes
// bytes (the library's default length when the rate is unknown, 0).
int transfer_length_for(double lines_per_second, int line_bytes);

// Whether a stream already open with `length` serves that rate too, so that it need not be
// opened again: it is the rule's length, or it fills within a quarter of the time-out and
// needs at most twice the aimed transfers a second.
bool transfer_length_serves(int length, double lines_per_second, int line_bytes);

// The transfer length of a stream and how it came about, for the summary and --json.
struct TransferLength {
    int length = 0;
    bool automatic = true;          // false: given (--packet-length)
    unsigned int inttime_us = 0;    // automatic: the integration time the rate follows from (0: unknown)
    double lines_per_second = 0;    // automatic: the rate it was chosen for
    bool kept = false;              // automatic: the length the stream had serves the rate too
    bool reopened = false;          // the camera was opened again to stream with it

    // "524288 bytes (chosen for 12987 lines/s: integration time 77 µs)" or "... (--packet-length)"
    std::string describe() const;
};

// Before the open: packet_length when given (not 0), else the rule for the integration time
// about to be set (inttime_us; 0: none, the library's default until the camera is read).
TransferLength transfer_length_before_open(int packet_length, unsigned int inttime_us, int line_bytes);
// Once the camera is open: an automatic length chosen without an integration time is chosen
// again for the one the camera reports. Returns whether the stream's length no longer serves
// (the camera must be opened again with transfer.length).
bool transfer_length_after_open(TransferLength& transfer, int line_bytes);

} // namespace kelvane_tool
