// Builds waterfall rows: each row is the mean of the lines read since the previous row.
// A line marked as the first after a settings change starts a row of its own.
#pragma once

#include "ViewTypes.h"

#include <cstdint>
#include <vector>

namespace kelvane_view {

class RowBuilder {
public:
    explicit RowBuilder(int pixels);

    void add(const std::uint16_t* samples, std::uint64_t line_number, bool marker);
    // Ends the open row (if it holds any line) and hands over every finished row.
    std::vector<WaterfallRow> take_rows();

private:
    void close_row();

    int pixels_;
    std::vector<std::uint64_t> sum_;  // 64 bits: any number of full-scale lines
    WaterfallRow open_;
    std::vector<WaterfallRow> done_;
};

} // namespace kelvane_view
