/*
 * Hands on the stream in its original order, whether the bytes were set aside early or still wait
 * in the ring buffer. Early bytes are kept in one block with a list of batch ends and times, and
 * reads go to the ring buffer once that block is used up.
 */
#include "camera/stream_reader.h"

#include "kelvane.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace kelvane_tool {

double host_time_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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
    // The space is made for the waiting bytes first and then cut to what arrived, so a failed read
    // leaves nothing behind.
    const int got = ls_getpipe(early_.data() + old, waiting);
    early_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
    if (early_.size() > old)
        taken_.push_back({early_.size(), host_time_now()});
}

int StreamReader::wait(unsigned int timeout_ms)
{
    const std::size_t early = early_.size() - early_read_;
    if (early == 0) {
        ls_waitforpipe(timeout_ms);
        return ring_count();
    }
    const long long total = static_cast<long long>(early) + std::max(ring_count(), 0);
    return static_cast<int>(std::min<long long>(total, INT_MAX));
}

int StreamReader::read(std::uint8_t* destination, int max)
{
    if (early_read_ == early_.size()) {
        const int got = ls_getpipe(destination, max);
        read_time_ = host_time_now();
        return got;
    }
    // A read stops at the end of its batch, because read_time_ can hold one time. With batches
    // ending at 100 and 250 and 80 bytes already read, a request for 50 returns 20.
    const auto taken = std::find_if(taken_.begin(), taken_.end(), [this](const Taken& t) { return t.end > early_read_; });
    const std::size_t count = std::min(taken->end - early_read_, static_cast<std::size_t>(std::max(max, 0)));
    std::memcpy(destination, early_.data() + early_read_, count);
    early_read_ += count;
    read_time_ = taken->time;
    if (early_read_ == early_.size()) {
        early_ = {};  // all handed on: give the memory back
        taken_.clear();
        early_read_ = 0;
    }
    return static_cast<int>(count);
}

} // namespace kelvane_tool
