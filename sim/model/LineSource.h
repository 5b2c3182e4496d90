// The line data behind bulk IN endpoint 0x86.
//
// Pattern "counter": the byte stream is a running 32-bit little-endian counter
// (0, 1, 2, ... as 4-byte words) that continues across transfers, so a reader can
// check every byte and see any gap or duplicate. Served as fast as the host asks.
//
// Shapes of a reply besides data: "not ready before time T" (the bus asks again at
// T, without blocking), never answering, stall, no device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UsbTypes.h"

namespace kvsim {

class LineSource {
public:
    // Fills dst with up to length bytes, or says why not.
    BulkReply read(uint8_t* dst, size_t length, Clock::time_point now);

    // No data before t (each transfer asked earlier is answered at t).
    void set_not_ready_until(Clock::time_point t) { not_before_ = t; }
    // While set, transfers are never answered (the host's time-out ends them).
    void set_never_answer(bool on) { never_ = on; }

    uint64_t bytes_served() const { return position_; }
    // Restart the pattern at counter 0 (e.g. FIFO reset).
    void restart() { position_ = 0; }

    // The byte of the counter pattern at stream position pos.
    static uint8_t counter_byte(uint64_t pos) {
        return uint8_t(uint32_t(pos / 4) >> (8 * (pos % 4)));
    }

private:
    void fill_counter(uint8_t* dst, size_t length);

    uint64_t position_ = 0;  // bytes served since the start
    Clock::time_point not_before_{};
    bool never_ = false;
};

}  // namespace kvsim
