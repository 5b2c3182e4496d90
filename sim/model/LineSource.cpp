/*
 * Answers bulk reads from a generated byte stream, either at once or at the pace of a simulated
 * line sensor. The FIFO holds no data, only runs of stream positions; the bytes are computed when
 * take() sends them. In the paced mode read() first lets produce() catch up with the clock, then
 * either takes the bytes or returns the time at which to ask again. Until that transfer is
 * answered or cancelled, its length stays in waiting_ and counts as extra room. The callers supply
 * the time, and no code here sleeps.
 */
#include "LineSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvsim {

void LineSource::configure(const StreamConfig& cfg) {
    pattern_ = cfg.pattern;
    format_.set_pixels(cfg.pixels);
    // Needs pattern_ from above, since the pattern selects the light.
    set_scene(cfg.scene);
    format_.set_gain(cfg.gain);
    format_.set_offset(cfg.offset);
    set_line_rate(cfg.line_rate);
    follow_integration_ = cfg.line_rate_follows_integration;
    fifo_capacity_ = cfg.fifo_bytes;
    set_short_every(cfg.short_every, cfg.short_length);
}

void LineSource::set_scene(const SceneConfig& scene) {
    format_.set_light(pattern_ == LinePattern::lamp        ? LineFormat::Light::lamp
                      : pattern_ == LinePattern::continuum ? LineFormat::Light::continuum
                                                           : LineFormat::Light::builtin,
                      scene);
}

void LineSource::set_integration_time(uint32_t microseconds) {
    format_.set_integration_time(microseconds);
    // One line per integration time: 10000 us gives 100 lines per second. Zero leaves the rate as
    // it is, which avoids a division by zero.
    if (follow_integration_ && microseconds > 0) set_line_rate(1e6 / double(microseconds));
}

void LineSource::set_line_rate(double lines_per_second) {
    line_rate_ = lines_per_second > 0 ? lines_per_second : 0;
    paced_from_.reset();  // the new rate counts from the next transfer asked
    if (line_rate_ == 0) empty_fifo();  // unpaced, the stream goes on behind the last byte sent
}

void LineSource::restart() {
    empty_fifo();
    position_ = 0;
    produced_ = 0;
    paced_from_.reset();
}

void LineSource::empty_fifo() {
    fifo_.clear();
    level_ = 0;
    waiting_ = 0;
    // The discarded bytes were not sent, so production goes back to the send position and makes
    // them again; otherwise the stream would show a gap.
    produced_ = position_;
}

void LineSource::produce(Clock::time_point now) {
    // The first call only starts the clock, so the first line is finished one line period later.
    if (!paced_from_) {
        paced_from_ = now;
        lines_made_ = 0;
        return;
    }
    const double seconds = std::chrono::duration<double>(now - *paced_from_).count();
    // A hair of slack, so that a line finished at exactly `now` (ready_time) counts.
    const auto made = uint64_t(std::floor(seconds * line_rate_ + 1e-6));
    if (made <= lines_made_) return;
    const uint64_t line = format_.line_bytes();
    const uint64_t lines = made - lines_made_;
    // Comparing before subtracting keeps the unsigned result from wrapping. With 4096-byte lines,
    // a full FIFO of 8192 and 4096 bytes awaited, the room is 4096, so one more line is kept.
    const uint64_t room = fifo_capacity_ + waiting_ > level_ ? fifo_capacity_ + waiting_ - level_ : 0;
    const uint64_t kept = std::min(lines, room / line);
    if (kept > 0) {
        // Lines that follow on directly extend the last run. After a loss produced_ is ahead of
        // that run's end, so a new run marks the gap.
        if (!fifo_.empty() && fifo_.back().start + fifo_.back().bytes == produced_)
            fifo_.back().bytes += kept * line;
        else
            fifo_.push_back({produced_, kept * line});
        level_ += size_t(kept * line);
    }
    lines_lost_ += lines - kept;
    produced_ += lines * line;  // lost lines leave their place in the stream empty
    lines_made_ = made;
}

Clock::time_point LineSource::ready_time(size_t length) const {
    const uint64_t line = format_.line_bytes();
    // Rounds up to whole lines: 10000 bytes wanted with 4096 present and 4096-byte lines need two
    // more. The length must exceed level_, or the unsigned subtraction wraps.
    const uint64_t lines = (length - level_ + line - 1) / line;
    const std::chrono::duration<double> at(double(lines_made_ + lines) / line_rate_);
    // Rounded up so that asking again at this time does not come before the line is finished.
    return *paced_from_ + std::chrono::ceil<Clock::duration>(at);
}

void LineSource::take(uint8_t* dst, size_t length) {
    while (length > 0 && !fifo_.empty()) {
        Run& run = fifo_.front();
        position_ = std::max(position_, run.start);  // behind lines lost: a gap in what is sent
        const size_t n = size_t(std::min<uint64_t>(length, run.bytes));
        fill(dst, position_, n);
        dst += n;
        length -= n;
        position_ += n;
        served_ += n;
        level_ -= n;
        run.start += n;
        run.bytes -= n;
        if (run.bytes == 0) fifo_.pop_front();
    }
}

size_t LineSource::reply_length(size_t asked) const {
    std::optional<size_t> cut;
    if (short_once_) {
        cut = short_once_;
    } else if (short_every_ != 0 && (transfers_ + 1) % short_every_ == 0) {
        cut = short_length_;
    }
    if (!cut) return asked;
    return *cut == 0 ? asked / 2 : std::min(*cut, asked);
}

BulkReply LineSource::read(uint8_t* dst, size_t length, Clock::time_point now) {
    last_request_ = length;
    if (never_) return BulkReply::of(BulkReply::Kind::never);
    if (now < not_before_) return BulkReply::not_before(not_before_);

    const size_t n = reply_length(length);
    if (line_rate_ > 0) {
        produce(now);
        if (level_ < n) {
            // Kept for later produce() calls, which let lines flow past the FIFO's capacity into
            // this transfer.
            waiting_ = n;
            return BulkReply::not_before(ready_time(n));
        }
        waiting_ = 0;
        take(dst, n);
    } else {
        fill(dst, position_, n);
        position_ += n;
        served_ += n;
    }
    ++transfers_;
    short_once_.reset();
    if (n < length) ++shorts_;
    return BulkReply::bytes(n);
}

size_t LineSource::cancel(uint8_t* dst, size_t length, Clock::time_point now) {
    if (waiting_ == 0 || line_rate_ <= 0) return 0;
    // Has to run before waiting_ is cleared, or lines that had room in the cancelled transfer
    // would be counted as lost.
    produce(now);
    const size_t n = std::min({level_, waiting_, length});
    waiting_ = 0;
    take(dst, n);
    return n;
}

void LineSource::fill(uint8_t* dst, uint64_t pos, size_t length) const {
    if (pattern_ == LinePattern::counter)
        fill_counter(dst, pos, length);
    else
        format_.fill(dst, pos, length);
}

// Goes bytewise to a word boundary, then by whole words, then bytewise to the end. Position 6 with
// length 9 gives 2 single bytes, word 2, and 3 bytes of word 3.
void LineSource::fill_counter(uint8_t* dst, uint64_t pos, size_t length) {
    size_t i = 0;
    while (i < length && (pos + i) % 4 != 0) {
        dst[i] = counter_byte(pos + i);
        ++i;
    }
    uint32_t word = uint32_t((pos + i) / 4);
    for (; i + 4 <= length; i += 4, ++word) {
        const uint8_t le[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                               uint8_t(word >> 24)};
        std::memcpy(dst + i, le, 4);
    }
    for (; i < length; ++i) dst[i] = counter_byte(pos + i);
}

}  // namespace kvsim
