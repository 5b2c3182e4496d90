// The last N lines, kept in a history of lines, and their mean as a running sum.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane_view {

class MeanWindow {
public:
    static constexpr int kMaxLines = 1000;

    explicit MeanWindow(int pixels);

    void add(const std::uint16_t* samples);
    // Sets N (1 to kMaxLines); the mean then covers the last N lines already seen.
    void set_length(int lines);
    int length() const { return length_; }
    // The mean of the last min(N, lines seen) lines.
    void mean(std::vector<float>& out) const;
    void clear();
    // The lines the mean covers (min(N, lines seen)), and one of them: 0 is the newest.
    int lines() const { return length_ < stored_ ? length_ : stored_; }
    const std::uint16_t* line_back(int back) const;

private:
    void rebuild_sum();

    int pixels_;
    int length_ = 1;
    std::vector<std::uint16_t> history_;  // kMaxLines lines, a ring
    int newest_ = -1;
    int stored_ = 0;
    std::vector<std::uint64_t> sum_;      // of the last min(length_, stored_) lines
};

} // namespace kelvane_view
