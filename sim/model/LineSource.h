// The line data behind bulk IN endpoint 0x86.
//
// Pattern "counter": the byte stream is a running 32-bit little-endian counter
// (0, 1, 2, ... as 4-byte words) that continues across transfers, so a reader can
// check every byte and see any gap or duplicate.
// Pattern "spectrum": lines of 16-bit little-endian samples (LineFormat.h).
//
// Pacing: as fast as the host asks, or at a line rate. With a line rate the sensor makes
// lines of `pixels` samples, two bytes each, from the first transfer asked on, into the
// camera's FIFO; a transfer is answered once the FIFO holds its bytes, "not ready before
// T" until then, so the bus never blocks. While a transfer waits, the lines flow into it;
// otherwise a line that finds the FIFO full is lost whole, and the stream goes on behind
// it (the counter pattern shows the gap). A transfer that the host cancels takes the bytes
// that had flowed into it along.
//
// Shapes of a reply besides data: "not ready before time T" (the bus asks again at
// T, without blocking), never answering, stall, no device; short transfers (every Nth,
// or the next one) carry fewer bytes than asked, which the stream then continues after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "LineFormat.h"
#include "StreamConfig.h"
#include "UsbTypes.h"

namespace kvsim {

class LineSource {
public:
    LineSource() = default;
    explicit LineSource(const StreamConfig& cfg) { configure(cfg); }
    void configure(const StreamConfig& cfg);

    // Fills dst with up to length bytes, or says why not.
    BulkReply read(uint8_t* dst, size_t length, Clock::time_point now);
    // The host cancelled the transfer that was waiting for its bytes: fills dst with the
    // bytes that had flowed into it by now (at most length) and returns their number.
    size_t cancel(uint8_t* dst, size_t length, Clock::time_point now);

    // No data before t (each transfer asked earlier is answered at t).
    void set_not_ready_until(Clock::time_point t) { not_before_ = t; }
    // While set, transfers are never answered (the host's time-out ends them).
    void set_never_answer(bool on) { never_ = on; }

    // ---- pattern, format and pacing ---------------------------------------------
    void set_pattern(LinePattern p) { pattern_ = p; set_scene(format_.scene()); }
    void set_pixels(uint32_t pixels) { format_.set_pixels(pixels); }
    // Lines per second from the next transfer asked on; 0: as fast as the host asks.
    void set_line_rate(double lines_per_second);
    // Size of the camera's line FIFO in bytes (paced stream).
    void set_fifo_bytes(size_t bytes) { fifo_capacity_ = bytes; }
    // The sensor and the analog front end (CPU2 and ADC models call these). The
    // integration time sets the signal level and, when the stream follows it, the line
    // rate (one line per integration time).
    void set_integration_time(uint32_t microseconds);
    void set_gain(double factor) { format_.set_gain(factor); }
    void set_offset(int32_t counts) { format_.set_offset(counts); }
    // The light behind the grating (lamp and continuum patterns): shutter, absorber, response.
    void set_scene(const SceneConfig& scene);
    const LineFormat& format() const { return format_; }

    // ---- short transfers ------------------------------------------------------------
    // Every nth transfer (n > 0; 0: none) carries `length` bytes (0: half of what was asked).
    void set_short_every(uint32_t n, size_t length = 0) { short_every_ = n; short_length_ = length; }
    // The next transfer only.
    void short_once(size_t length = 0) { short_once_ = length; }

    // ---- observation ------------------------------------------------------------------
    uint64_t bytes_served() const { return served_; }
    uint64_t transfers_served() const { return transfers_; }
    uint64_t short_transfers_served() const { return shorts_; }
    // Length asked by the last bulk transfer that reached the line source (0: none yet).
    size_t last_request_length() const { return last_request_; }
    // Lines lost to a full FIFO up to the host's last transfer (lines made after it, when
    // nobody reads any more, are not counted: they are no gap in anything received).
    uint64_t lines_lost() const { return lines_lost_; }
    // Bytes in the FIFO when last looked at (by a transfer).
    size_t fifo_level() const { return level_; }

    // Restart the pattern at counter 0 with an empty FIFO.
    void restart();

    // The byte of the counter pattern at stream position pos.
    static uint8_t counter_byte(uint64_t pos) {
        return uint8_t(uint32_t(pos / 4) >> (8 * (pos % 4)));
    }

private:
    // Bytes of the stream from position pos, in the pattern.
    void fill(uint8_t* dst, uint64_t pos, size_t length) const;
    static void fill_counter(uint8_t* dst, uint64_t pos, size_t length);
    size_t reply_length(size_t asked) const;
    // The lines the sensor has finished by now go into the FIFO, as far as it (and the
    // transfer waiting for bytes) has room; the others are lost.
    void produce(Clock::time_point now);
    // When the FIFO will hold `length` bytes (it holds fewer now).
    Clock::time_point ready_time(size_t length) const;
    // Moves length bytes (at most the FIFO's level) out of the FIFO into dst.
    void take(uint8_t* dst, size_t length);
    void empty_fifo();

    // A stretch of the stream in the FIFO: lines lost make a new one begin.
    struct Run {
        uint64_t start;
        uint64_t bytes;
    };

    LinePattern pattern_ = LinePattern::counter;
    LineFormat format_;
    double line_rate_ = 0;
    bool follow_integration_ = false;
    // Pacing: lines_made_ lines finished since paced_from_; produced_ is the stream position
    // behind the last line made (kept or lost).
    std::optional<Clock::time_point> paced_from_;
    uint64_t lines_made_ = 0;
    uint64_t produced_ = 0;
    size_t fifo_capacity_ = StreamConfig{}.fifo_bytes;
    std::deque<Run> fifo_;
    size_t level_ = 0;
    size_t waiting_ = 0;  // length of the transfer waiting for bytes (0: none)
    uint64_t lines_lost_ = 0;
    uint32_t short_every_ = 0;
    size_t short_length_ = 0;
    std::optional<size_t> short_once_;
    uint64_t position_ = 0;  // stream position of the next byte sent
    uint64_t served_ = 0;    // bytes sent
    uint64_t transfers_ = 0;
    uint64_t shorts_ = 0;
    size_t last_request_ = 0;
    Clock::time_point not_before_{};
    bool never_ = false;
};

}  // namespace kvsim
