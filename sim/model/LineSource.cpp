#include "LineSource.h"

#include <algorithm>
#include <cstring>

namespace kvsim {

void LineSource::configure(const StreamConfig& cfg) {
    pattern_ = cfg.pattern;
    format_.set_pixels(cfg.pixels);
    set_scene(cfg.scene);
    format_.set_gain(cfg.gain);
    format_.set_offset(cfg.offset);
    set_line_rate(cfg.line_rate);
    follow_integration_ = cfg.line_rate_follows_integration;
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
    if (follow_integration_ && microseconds > 0) set_line_rate(1e6 / double(microseconds));
}

void LineSource::set_line_rate(double lines_per_second) {
    line_rate_ = lines_per_second > 0 ? lines_per_second : 0;
    paced_from_.reset();  // the new rate counts from the next transfer asked
}

// The time at which the camera has produced the stream up to position_ + length, if
// that lies after now.
std::optional<Clock::time_point> LineSource::ready_time(size_t length, Clock::time_point now) {
    if (line_rate_ <= 0) return std::nullopt;
    if (!paced_from_) {
        paced_from_ = now;
        paced_base_ = position_;
    }
    const double bytes_per_second = line_rate_ * double(format_.line_bytes());
    const double seconds = double(position_ + length - paced_base_) / bytes_per_second;
    const auto ready = *paced_from_ + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    if (ready <= now) return std::nullopt;
    return ready;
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
    if (auto ready = ready_time(n, now)) return BulkReply::not_before(*ready);
    ++transfers_;
    short_once_.reset();
    if (n < length) ++shorts_;
    if (pattern_ == LinePattern::counter)
        fill_counter(dst, n);
    else {
        format_.fill(dst, position_, n);
        position_ += n;
    }
    return BulkReply::bytes(n);
}

void LineSource::fill_counter(uint8_t* dst, size_t length) {
    size_t i = 0;
    while (i < length && (position_ + i) % 4 != 0) {
        dst[i] = counter_byte(position_ + i);
        ++i;
    }
    uint32_t word = uint32_t((position_ + i) / 4);
    for (; i + 4 <= length; i += 4, ++word) {
        const uint8_t le[4] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                               uint8_t(word >> 24)};
        std::memcpy(dst + i, le, 4);
    }
    for (; i < length; ++i) dst[i] = counter_byte(position_ + i);
    position_ += length;
}

}  // namespace kvsim
