// Cuts the camera's byte stream into lines of 16-bit little-endian samples, for the capture
// and the view alike. A transfer may end anywhere inside a line; the rest of the line waits
// for the next bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane_tool {

class LineAssembler {
public:
    explicit LineAssembler(int pixels);

    // Calls sink(samples) for every line completed by these bytes.
    template <class Sink>
    void feed(const std::uint8_t* data, std::size_t count, Sink&& sink)
    {
        while (count > 0) {
            const std::size_t take = take_bytes(data, count);
            data += take;
            count -= take;
            if (filled_ == bytes_.size()) {
                decode();
                sink(samples_.data());
                filled_ = 0;
            }
        }
    }

    // Drops a partly received line (a new stream starts on a line boundary).
    void reset() { filled_ = 0; }
    std::size_t pending_bytes() const { return filled_; }

private:
    std::size_t take_bytes(const std::uint8_t* data, std::size_t count);
    void decode();

    std::vector<std::uint8_t> bytes_;
    std::size_t filled_ = 0;
    std::vector<std::uint16_t> samples_;
};

} // namespace kelvane_tool
