#include "PeakFinder.h"

#include <algorithm>
#include <cmath>

namespace kelvane_spectra {

namespace {

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Where the line from (i, a) to (i + 1, b) crosses `level`, as a pixel position.
double crossing(std::size_t i, double a, double b, double level)
{
    return b == a ? static_cast<double>(i) : static_cast<double>(i) + (level - a) / (b - a);
}

// A walk from a top down one flank to its valley: the flank descends while no sample rises
// more than `wiggle` above the lowest so far, nor above the top.
struct FlankWalk {
    std::size_t k;       // the sample reached
    double low;          // the lowest value on the way
    std::size_t valley;  // where it lies
    bool done;
};

// One step of a walk down a flank, towards lower indices (leftwards) or higher ones.
void step(const std::vector<double>& values, double top, double wiggle, bool leftwards, FlankWalk& w)
{
    if (w.done)
        return;
    const bool at_end = leftwards ? w.k == 0 : w.k + 1 >= values.size();
    const std::size_t next = leftwards ? w.k - 1 : w.k + 1;
    if (at_end || !(values[next] <= w.low + wiggle && values[next] <= top)) {
        w.done = true;
        return;
    }
    w.k = next;
    if (values[next] < w.low) {
        w.low = values[next];
        w.valley = next;
    }
}

} // namespace

double PeakFinder::baseline(const std::vector<double>& values)
{
    return median(values);
}

double PeakFinder::noise(const std::vector<double>& values)
{
    std::vector<double> steps;
    return noise_into(values, steps);
}

double PeakFinder::noise_into(const std::vector<double>& values, std::vector<double>& steps)
{
    // From neighbour differences, so that a sloping continuum does not count as noise.
    if (values.size() < 2)
        return 0;
    steps.resize(values.size() - 1);
    for (std::size_t i = 0; i + 1 < values.size(); ++i)
        steps[i] = std::abs(values[i + 1] - values[i]);
    const auto mid = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
    std::nth_element(steps.begin(), mid, steps.end());
    return 1.4826 * *mid / std::sqrt(2.0);
}

std::vector<Peak> PeakFinder::find(const std::vector<double>& values, const std::vector<bool>* saturated) const
{
    std::vector<Peak> peaks;
    std::vector<double> scratch;
    find_peaks(values, saturated, peaks, scratch);
    return peaks;
}

void PeakFinder::find_into(const std::vector<double>& values, const std::vector<std::uint8_t>* saturated,
                           std::vector<Peak>& peaks, std::vector<double>& scratch) const
{
    find_peaks(values, saturated, peaks, scratch);
}

template <class Marks>
void PeakFinder::find_peaks(const std::vector<double>& values, const Marks* saturated, std::vector<Peak>& peaks,
                            std::vector<double>& scratch) const
{
    peaks.clear();
    const std::size_t n = values.size();
    if (n < 3)
        return;
    const double spread = noise_into(values, scratch);
    const double threshold = std::max(options_.min_signal_to_noise * spread, options_.min_height);
    // A flank descends to its valley; wiggles of the noise on the way do not end it.
    const double wiggle = 3 * spread;
    std::size_t i = 1;
    while (i + 1 < n) {
        // A top: higher than the sample before, and not lower than any of a flat run after it.
        if (!(values[i] > values[i - 1])) {
            ++i;
            continue;
        }
        std::size_t top_end = i;
        while (top_end + 1 < n && values[top_end + 1] == values[i])
            ++top_end;
        if (top_end + 1 >= n || values[top_end + 1] > values[i]) {
            i = top_end + 1;
            continue;
        }
        // Both flanks are walked a step at a time in turn: a top that one finished flank
        // already shows too low is left at once, without walking the other, which on the
        // flank of a broad band would take every sample down to its foot.
        FlankWalk left_flank{i, values[i], i, false};
        FlankWalk right_flank{top_end, values[i], top_end, false};
        bool too_low = false;
        while (!too_low && !(left_flank.done && right_flank.done)) {
            step(values, values[i], wiggle, true, left_flank);
            step(values, values[i], wiggle, false, right_flank);
            too_low = (left_flank.done && values[i] - left_flank.low <= threshold) ||
                      (right_flank.done && values[i] - right_flank.low <= threshold);
        }
        if (too_low) {
            i = top_end + 1;
            continue;
        }
        const double low_left = left_flank.low;
        const double low_right = right_flank.low;
        const std::size_t valley_right = right_flank.valley;
        const double base = std::max(low_left, low_right);
        const double height = values[i] - base;
        const double half = base + height / 2;
        std::size_t left = i;
        while (left > 0 && values[left - 1] > half)
            --left;
        std::size_t right = top_end;
        while (right + 1 < n && values[right + 1] > half)
            ++right;
        Peak peak;
        peak.index = (i + top_end) / 2;
        peak.height = height;
        double weight = 0;
        double moment = 0;
        for (std::size_t k = left; k <= right; ++k) {
            const double w = values[k] - half;
            weight += w;
            moment += w * static_cast<double>(k);
            peak.saturated = peak.saturated || values[k] >= options_.saturation_level ||
                             (saturated && k < saturated->size() && (*saturated)[k]);
        }
        peak.pixel = weight > 0 ? moment / weight : static_cast<double>(peak.index);
        // A single top with rising neighbours: the Gaussian through the three samples gives
        // the position and height without the bias of a few samples' centroid.
        if (top_end == i && !peak.saturated) {
            const double a = values[i - 1] - base;
            const double b = values[i] - base;
            const double c = values[i + 1] - base;
            if (a > 0 && c > 0) {
                const double la = std::log(a), lb = std::log(b), lc = std::log(c);
                const double curvature = la - 2 * lb + lc;
                if (curvature < 0) {
                    const double shift = 0.5 * (la - lc) / curvature;
                    if (std::abs(shift) <= 0.5) {
                        peak.pixel = static_cast<double>(i) + shift;
                        peak.height = std::exp(lb - 0.25 * (la - lc) * shift);
                    }
                }
            }
        }
        const double from = left > 0 ? crossing(left - 1, values[left - 1], values[left], half)
                                     : static_cast<double>(left);
        const double to = right + 1 < n ? crossing(right, values[right], values[right + 1], half)
                                        : static_cast<double>(right);
        peak.fwhm_pixels = to - from;
        peaks.push_back(peak);
        i = std::max(right, valley_right) + 1;
    }
    if (options_.max_peaks && peaks.size() > options_.max_peaks) {
        std::nth_element(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(options_.max_peaks), peaks.end(),
                         [](const Peak& a, const Peak& b) { return a.height > b.height; });
        peaks.resize(options_.max_peaks);
        std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.pixel < b.pixel; });
    }
}

} // namespace kelvane_spectra
