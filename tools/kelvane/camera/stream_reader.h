// The camera's stream as a capture reads it: first the bytes taken out of the ring buffer
// early (while the camera's settings were read, with the stream already running), then the
// ring buffer itself. Taking them early keeps the ring buffer from filling, and so from
// holding up the camera, before the capture proper begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane_tool {

// Seconds since 1970-01-01 00:00 UTC, now.
double host_time_now();

class StreamReader {
public:
    explicit StreamReader(int ring_size) : ring_size_(ring_size) {}

    // Moves every byte waiting in the ring buffer into memory, to be read first.
    void take_early();
    // Bytes that can be read now; waits up to timeout_ms for the ring buffer when none are.
    int wait(unsigned int timeout_ms);
    // Copies up to max bytes, the oldest first, all taken from the ring buffer at one time;
    // returns how many.
    int read(std::uint8_t* destination, int max);
    // When the bytes of the last read() left the ring buffer: seconds since 1970-01-01 UTC.
    double read_time() const { return read_time_; }

    // Fill of the ring buffer (0 to 1) when last looked at, and the highest seen.
    double fill() const { return fill_; }
    double peak_fill() const { return peak_fill_; }

private:
    // Bytes waiting in the ring buffer, noting its fill.
    int ring_count();

    struct Taken {
        std::size_t end;  // offset in early_ behind the bytes taken at this time
        double time;
    };

    int ring_size_;
    std::vector<std::uint8_t> early_;
    std::vector<Taken> taken_;
    std::size_t early_read_ = 0;
    double read_time_ = 0;
    double fill_ = 0;
    double peak_fill_ = 0;
};

} // namespace kelvane_tool
