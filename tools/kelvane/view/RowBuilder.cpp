#include "RowBuilder.h"

#include <algorithm>

namespace kelvane_view {

namespace {
constexpr std::size_t kMaxRowsKept = 600;  // rows not yet taken; older ones are dropped
}

RowBuilder::RowBuilder(int pixels) : pixels_(pixels), sum_(static_cast<std::size_t>(pixels)) {}

void RowBuilder::add(const std::uint16_t* samples, std::uint64_t line_number, bool marker)
{
    if (marker)
        close_row();
    if (open_.line_count == 0) {
        open_.first_line = line_number;
        open_.marker = marker;
    }
    for (int i = 0; i < pixels_; ++i)
        sum_[i] += samples[i];
    ++open_.line_count;
}

void RowBuilder::close_row()
{
    if (open_.line_count == 0)
        return;
    open_.samples.resize(static_cast<std::size_t>(pixels_));
    for (int i = 0; i < pixels_; ++i)
        open_.samples[i] = static_cast<std::uint16_t>((sum_[i] + open_.line_count / 2) / open_.line_count);
    if (done_.size() >= kMaxRowsKept)
        done_.erase(done_.begin());
    done_.push_back(std::move(open_));
    open_ = WaterfallRow{};
    std::fill(sum_.begin(), sum_.end(), 0);
}

std::vector<WaterfallRow> RowBuilder::take_rows()
{
    close_row();
    std::vector<WaterfallRow> rows;
    rows.swap(done_);
    return rows;
}

} // namespace kelvane_view
