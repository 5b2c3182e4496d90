/*
 * Hands on the camera's byte stream from the library's ring, with a memory buffer in front of it.
 * Bytes that take_early() moved out of the ring are older than those still in it, so read() uses
 * them up before it turns to the ring again.
 */
#include "stream_reader.h"

#include "kelvane.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kelvane_tool {

int StreamReader::ring_count()
{
    const int count = ls_getpipe(nullptr, 0);
    fill_ = static_cast<double>(std::max(count, 0)) / ring_size_;
    peak_fill_ = std::max(peak_fill_, fill_);
    return count;
}

void StreamReader::take_early()
{
    const int waiting = ring_count();
    if (waiting <= 0)
        return;
    const std::size_t old = early_.size();
    early_.resize(old + static_cast<std::size_t>(waiting));
    const int got = ls_getpipe(early_.data() + old, waiting);
    // Cuts the buffer back to what really arrived; a failed read adds nothing.
    early_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
}

int StreamReader::wait(unsigned int timeout_ms)
{
    const std::size_t early = early_.size() - early_read_;
    // Waits only when no early bytes are left, as those can be read at once.
    if (early == 0) {
        ls_waitforpipe(timeout_ms);
        return ring_count();
    }
    const long long total = static_cast<long long>(early) + std::max(ring_count(), 0);
    return static_cast<int>(std::min<long long>(total, INT_MAX));
}

int StreamReader::read(std::uint8_t* destination, int max)
{
    const std::size_t early = early_.size() - early_read_;
    if (early == 0)
        return ls_getpipe(destination, max);
    // One call never mixes the sources: with 10 early bytes and max 100 it returns 10, and the
    // next call reads the ring.
    const std::size_t count = std::min(early, static_cast<std::size_t>(std::max(max, 0)));
    std::memcpy(destination, early_.data() + early_read_, count);
    early_read_ += count;
    if (early_read_ == early_.size()) {
        early_ = {};  // all handed on: give the memory back
        early_read_ = 0;
    }
    return static_cast<int>(count);
}

} // namespace kelvane_tool
