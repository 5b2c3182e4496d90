/*
 * Keeps a ring of past lines and a per-pixel sum over the newest of them, so that reading the mean
 * costs the same whatever the window's length. Adding a line takes the leaving line off the sum
 * and puts the new one on; a new length sums the window again from the ring. The sums are
 * integers, so no rounding error builds up.
 */
#include "MeanWindow.h"

#include <algorithm>
#include <cstring>

namespace kelvane_view {

MeanWindow::MeanWindow(int pixels)
    : pixels_(pixels), history_(static_cast<std::size_t>(pixels) * kMaxLines), sum_(static_cast<std::size_t>(pixels))
{
}

const std::uint16_t* MeanWindow::line_back(int back) const
{
    // Adding kMaxLines keeps the slot from going negative for back up to kMaxLines - 1: newest_ 2
    // and back 5 give slot 997.
    const int slot = (newest_ - back + kMaxLines) % kMaxLines;
    return history_.data() + static_cast<std::size_t>(slot) * pixels_;
}

void MeanWindow::add(const std::uint16_t* samples)
{
    // The leaving line is read before the copy below, which overwrites that very slot when length_
    // is kMaxLines.
    if (stored_ >= length_) {
        const std::uint16_t* leaving = line_back(length_ - 1);
        for (int i = 0; i < pixels_; ++i)
            sum_[i] -= leaving[i];
    }
    newest_ = (newest_ + 1) % kMaxLines;
    std::memcpy(history_.data() + static_cast<std::size_t>(newest_) * pixels_, samples,
                sizeof(std::uint16_t) * pixels_);
    stored_ = std::min(stored_ + 1, kMaxLines);
    for (int i = 0; i < pixels_; ++i)
        sum_[i] += samples[i];
}

void MeanWindow::set_length(int lines)
{
    length_ = std::clamp(lines, 1, kMaxLines);
    rebuild_sum();
}

void MeanWindow::rebuild_sum()
{
    std::fill(sum_.begin(), sum_.end(), 0);
    const int count = std::min(length_, stored_);
    for (int back = 0; back < count; ++back) {
        const std::uint16_t* line = line_back(back);
        for (int i = 0; i < pixels_; ++i)
            sum_[i] += line[i];
    }
}

void MeanWindow::mean(std::vector<float>& out) const
{
    out.assign(static_cast<std::size_t>(pixels_), 0.0f);
    const int count = std::min(length_, stored_);
    if (count == 0)
        return;
    for (int i = 0; i < pixels_; ++i)
        out[i] = static_cast<float>(static_cast<double>(sum_[i]) / count);
}

void MeanWindow::clear()
{
    newest_ = -1;
    stored_ = 0;
    std::fill(sum_.begin(), sum_.end(), 0);
}

} // namespace kelvane_view
