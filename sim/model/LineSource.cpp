#include "LineSource.h"

#include <cstring>

namespace kvsim {

BulkReply LineSource::read(uint8_t* dst, size_t length, Clock::time_point now) {
    if (never_) return BulkReply::of(BulkReply::Kind::never);
    if (now < not_before_) return BulkReply::not_before(not_before_);
    fill_counter(dst, length);
    return BulkReply::bytes(length);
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
