/*
 * Fills a buffer of exactly one line and decodes it once feed finds it full.
 */
#include "camera/line_assembler.h"

#include <algorithm>
#include <cstring>

namespace kelvane_tool {

LineAssembler::LineAssembler(int pixels)
    : bytes_(2 * static_cast<std::size_t>(pixels)), samples_(static_cast<std::size_t>(pixels))
{
}

std::size_t LineAssembler::take_bytes(const std::uint8_t* data, std::size_t count)
{
    // Never runs past the line: with 10 bytes free and 64 offered it takes 10, and feed offers the
    // other 54 again.
    const std::size_t take = std::min(count, bytes_.size() - filled_);
    std::memcpy(bytes_.data() + filled_, data, take);
    filled_ += take;
    return take;
}

void LineAssembler::decode()
{
    // Low byte first, whatever the host's byte order: 0x34, 0x12 give 0x1234.
    for (std::size_t i = 0; i < samples_.size(); ++i)
        samples_[i] = static_cast<std::uint16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8);
}

} // namespace kelvane_tool
