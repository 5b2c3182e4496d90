/*
 * Feeds camera lines to a processing chain and closes its result into a waterfall row when a
 * marked line, a new chain or a reader calls for it. The open row's line count tells whether the
 * chain holds anything, so closing with no lines adds no row.
 */
#include "RowBuilder.h"

#include "ViewProcessing.h"

#include <algorithm>

namespace kelvane_view {

namespace {
constexpr std::size_t kMaxRowsKept = 600;  // rows not yet taken; older ones are dropped
}

RowBuilder::RowBuilder(int pixels) : pixels_(pixels), chain_(counts_chain(static_cast<std::size_t>(pixels))) {}

void RowBuilder::set_chain(kelvane_spectra::ChainOptions options)
{
    // The lines gathered so far belong to the old chain, so their row is finished before the chain
    // is replaced.
    close_row();
    options.pixels = static_cast<std::size_t>(pixels_);
    chain_ = kelvane_spectra::ProcessingChain(std::move(options));
}

void RowBuilder::add(const std::uint16_t* samples, std::uint64_t line_number, bool marker)
{
    if (marker)
        close_row();
    if (open_.line_count == 0) {
        open_.first_line = line_number;
        open_.marker = marker;
    }
    chain_.add_line(samples);
    ++open_.line_count;
}

void RowBuilder::close_row()
{
    if (open_.line_count == 0)
        return;
    open_.samples = shown_values(chain_.finish());
    if (done_.size() >= kMaxRowsKept)
        done_.erase(done_.begin());
    done_.push_back(std::move(open_));
    open_ = WaterfallRow{};
}

std::vector<WaterfallRow> RowBuilder::take_rows()
{
    close_row();
    std::vector<WaterfallRow> rows;
    rows.swap(done_);
    return rows;
}

} // namespace kelvane_view
