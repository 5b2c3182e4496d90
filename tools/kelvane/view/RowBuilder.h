// Builds waterfall rows: each row is the spectrum of the lines read since the previous row,
// through the view's processing chain (the mean of their counts, with no step set). A line
// marked as the first after a settings change starts a row of its own, and so does a new
// chain.
#pragma once

#include "ViewTypes.h"

#include "ProcessingChain.h"

#include <cstdint>
#include <vector>

namespace kelvane_view {

class RowBuilder {
public:
    explicit RowBuilder(int pixels);

    // The rows from the next line on are processed so (the pixels are the builder's).
    void set_chain(kelvane_spectra::ChainOptions options);
    void add(const std::uint16_t* samples, std::uint64_t line_number, bool marker);
    // Ends the open row (if it holds any line) and hands over every finished row.
    std::vector<WaterfallRow> take_rows();

private:
    void close_row();

    int pixels_;
    kelvane_spectra::ProcessingChain chain_;
    WaterfallRow open_;
    std::vector<WaterfallRow> done_;
};

} // namespace kelvane_view
