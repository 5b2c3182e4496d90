// Where the stream's bytes go in a frame: lines of `line_bytes` consecutive bytes, each
// starting `stride` bytes after the one before (a video frame's rows are padded to a multiple
// of 4 bytes, the stream's lines are not).
#pragma once

#include <cstddef>

namespace kelvane_gst {

class FrameLayout {
public:
    FrameLayout(std::size_t line_bytes, std::size_t stride, std::size_t lines)
        : line_bytes_(line_bytes), stride_(stride), lines_(lines) {}

    // Stream bytes in one frame.
    std::size_t stream_bytes() const { return line_bytes_ * lines_; }
    std::size_t line_bytes() const { return line_bytes_; }
    // Where the frame's stream byte `filled` goes in the frame's memory.
    std::size_t offset_of(std::size_t filled) const { return filled / line_bytes_ * stride_ + filled % line_bytes_; }
    // How many stream bytes from `filled` on go to consecutive memory: to the end of the
    // line, or of the frame when the lines are not padded.
    std::size_t run_from(std::size_t filled) const
    {
        return stride_ == line_bytes_ ? stream_bytes() - filled : line_bytes_ - filled % line_bytes_;
    }

private:
    std::size_t line_bytes_;
    std::size_t stride_;
    std::size_t lines_;
};

} // namespace kelvane_gst
