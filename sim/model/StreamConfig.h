// How a virtual camera's line data stream starts: pattern, line format, pacing and
// stream faults. Plain data; the defaults are a healthy camera streaming the counter
// pattern as fast as the host asks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OpticalScene.h"

namespace kvsim {

enum class LinePattern : uint8_t {
    counter,   // running 32-bit little-endian counter, for integrity checks
    spectrum,  // lines of `pixels` 16-bit little-endian samples (see LineFormat.h)
    lamp,      // the same format: a calibration lamp's lines behind the grating (OpticalScene.h)
    continuum, // the same format: a smooth continuum lamp behind the grating
};

struct StreamConfig {
    LinePattern pattern = LinePattern::counter;
    uint32_t pixels = 2048;              // samples per line (spectrum; also sets the line size for pacing)
    double line_rate = 0;                // lines per second; 0: as fast as the host asks
    bool line_rate_follows_integration = false;  // one line per integration time (CPU2's register 3)
    // The camera's line FIFO, in bytes, when paced: lines that do not fit are lost whole.
    // 8 MiB, one 64-Mbit memory: 2048 lines of 2048 pixels, 158 ms at 13,000 lines per
    // second, longer than the 50 ms the library's reader sleeps at a time (sim/README.md).
    size_t fifo_bytes = size_t(8) << 20;
    double gain = 1.0;                   // analog gain factor
    int32_t offset = 256;                // dark level in counts
    uint32_t short_every = 0;            // every Nth bulk transfer is short; 0: none
    size_t short_length = 0;             // bytes of a short transfer; 0: half the request
    SceneConfig scene;                   // lamp, dispersion, absorber, shutter, response
};

}  // namespace kvsim
