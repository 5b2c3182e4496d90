/*
 * Works out which lamp line each peak belongs to and fits a polynomial through the pairs,
 * reporting a refusal in words when the evidence is too thin. fit() screens the peaks by
 * saturation and width and the lines by range and spacing. straight_axes() then proposes linear
 * starts, refine() alternates fitting and matching from each, and the start that ends with the
 * most pairs supplies the final fit. Pairs are (pixel, nm) throughout, and match() and
 * resolved_lines() need the lines in ascending order.
 */
#include "WavelengthCalibration.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

namespace kelvane_spectra {

namespace {

// Each peak's nearest reference line within `tolerance` nm of where `axis` puts it; a line
// claimed by two peaks goes to the nearer one.
std::vector<std::pair<double, double>> match(const std::vector<double>& pixels, const std::vector<double>& lines,
                                             const Polynomial& axis, double tolerance)
{
    std::vector<int> owner(lines.size(), -1);
    // Starting each distance at the tolerance lets one comparison below test both the tolerance
    // and any earlier claim on the line.
    std::vector<double> distance(lines.size(), tolerance);
    for (std::size_t p = 0; p < pixels.size(); ++p) {
        const double nm = axis(pixels[p]);
        const auto it = std::lower_bound(lines.begin(), lines.end(), nm);
        // lower_bound finds the first line at or above nm, so the nearest line is either that one
        // or the one before it. At the start of the list the same iterator is visited twice, which
        // changes nothing and avoids stepping before begin().
        for (auto candidate : {it, it == lines.begin() ? it : it - 1}) {
            if (candidate == lines.end())
                continue;
            const auto l = static_cast<std::size_t>(candidate - lines.begin());
            const double d = std::abs(*candidate - nm);
            if (d <= distance[l]) {
                distance[l] = d;
                owner[l] = static_cast<int>(p);
            }
        }
    }
    std::vector<std::pair<double, double>> pairs;
    // A peak can hold a claim on the lines at both its sides; this keeps it from entering two
    // pairs.
    std::vector<bool> used(pixels.size(), false);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (owner[l] < 0 || used[static_cast<std::size_t>(owner[l])])
            continue;
        used[static_cast<std::size_t>(owner[l])] = true;
        pairs.emplace_back(pixels[static_cast<std::size_t>(owner[l])], lines[l]);
    }
    // A fixed order by pixel lets refine() compare two sets of matches with ==.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

Polynomial fit_pairs(const std::vector<std::pair<double, double>>& pairs, int order)
{
    std::vector<double> x;
    std::vector<double> y;
    for (const auto& [px, nm] : pairs) {
        x.push_back(px);
        y.push_back(nm);
    }
    // n pairs determine at most a polynomial of degree n - 1, so three pairs cap the order at 2
    // whatever was asked for.
    return Polynomial::fit(x, y, std::min(order, static_cast<int>(pairs.size()) - 1));
}

struct Candidate {
    std::size_t matches;
    double spread;
    Polynomial axis;
};

// Straight axes proposed by every pair of peaks and pair of lines that the guess allows,
// the ones that explain the most peaks first.
std::vector<Candidate> straight_axes(const std::vector<double>& pixels, const std::vector<double>& lines,
                                     double pixel_count, const CalibrationOptions& o, std::size_t keep)
{
    // For a guess of 400 to 800 nm over 2001 pixels and a guess_tolerance of 0.12, slope is 0.2 nm
    // per pixel, slack 72 nm and tolerance 1.6 nm, the larger of 0.6 and 1.6.
    const double span = o.guess_last_nm - o.guess_first_nm;
    const double slope = span / std::max(pixel_count - 1, 1.0);
    // The guess's span may itself be short by twice the tolerance: allow for it.
    const double slack = 1.5 * o.guess_tolerance * std::abs(span);
    const double tolerance = std::max(std::abs(slope) * 3, std::abs(span) * 0.004);
    std::vector<Candidate> found;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        for (std::size_t j = i + 1; j < pixels.size(); ++j) {
            for (std::size_t a = 0; a < lines.size(); ++a) {
                for (std::size_t b = a + 1; b < lines.size(); ++b) {
                    const double s = (lines[b] - lines[a]) / (pixels[j] - pixels[i]);
                    // These cheap tests come before match() because the four loops multiply
                    // quickly. With the numbers above, slopes from 0.14 to 0.26 nm per pixel pass,
                    // and then both ends of the axis must lie within slack of the guess.
                    if (std::abs(s - slope) > 2.5 * o.guess_tolerance * std::abs(slope))
                        continue;
                    const double c0 = lines[a] - s * pixels[i];
                    const double last = c0 + s * (pixel_count - 1);
                    if (std::abs(c0 - o.guess_first_nm) > slack || std::abs(last - o.guess_last_nm) > slack)
                        continue;
                    Polynomial axis({c0, s});
                    const auto pairs = match(pixels, lines, axis, tolerance);
                    // The two peaks that propose an axis lie on their lines by construction, so a
                    // third match is the first real evidence for it.
                    if (pairs.size() < 3)
                        continue;
                    // The summed misses, in nm, only rank axes with the same number of matches.
                    double spread = 0;
                    for (const auto& [px, nm] : pairs)
                        spread += std::abs(axis(px) - nm);
                    found.push_back({pairs.size(), spread, std::move(axis)});
                }
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
        return x.matches != y.matches ? x.matches > y.matches : x.spread < y.spread;
    });
    if (found.size() > keep)
        found.resize(keep);
    return found;
}

double median_of(std::vector<double> v)
{
    if (v.empty())
        return 0;
    // An even count gives the upper of the two middle values, 3 for {1, 2, 3, 4}. nth_element
    // reorders v, which is the function's own copy.
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Reference lines closer to a neighbour than the instrument resolves show as one blended
// peak between them: neither can be matched reliably.
std::vector<double> resolved_lines(const std::vector<double>& lines, double resolution_nm)
{
    std::vector<double> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Both members of a close pair go, not just one: at a resolution of 1.0 nm, 500.0, 500.6
        // and 503.0 leave only 503.0.
        const bool near_before = i > 0 && lines[i] - lines[i - 1] < resolution_nm;
        const bool near_after = i + 1 < lines.size() && lines[i + 1] - lines[i] < resolution_nm;
        if (!near_before && !near_after)
            kept.push_back(lines[i]);
    }
    return kept;
}

// Matches whose residual stands out from the others' (a peak matched to the wrong line, or
// a blend with a line not in the table) are left out.
std::vector<std::pair<double, double>> without_outliers(const std::vector<std::pair<double, double>>& pairs,
                                                        const Polynomial& axis, double floor_nm)
{
    std::vector<double> residuals;
    for (const auto& [px, nm] : pairs)
        residuals.push_back(std::abs(axis(px) - nm));
    // The factor 1.4826 scales a median absolute deviation to a standard deviation for normally
    // distributed errors, so the limit is about four sigma: a median of 0.05 nm gives 0.297 nm.
    // The median is hardly moved by the outliers being sought. The floor keeps a nearly perfect
    // fit from throwing out matches over tiny differences.
    const double limit = std::max(4.0 * 1.4826 * median_of(residuals), floor_nm);
    std::vector<std::pair<double, double>> kept;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if (residuals[i] <= limit)
            kept.push_back(pairs[i]);
    return kept;
}

struct Refined {
    std::vector<std::pair<double, double>> pairs;
    Polynomial axis;
    double rms = 0;
};

// From a straight start: fit, match again with a tolerance that shrinks as the fit
// improves, leave out matches that stand out, until the matches no longer change.
Refined refine(const Polynomial& start, const std::vector<double>& pixels, const std::vector<double>& lines,
               double span, int final_order)
{
    Refined r;
    r.axis = start;
    // The start is straight, so its slope at pixel 0 holds everywhere. It stays fixed as the
    // nm-per-pixel scale for the tolerances of all rounds.
    const double slope = std::abs(start.slope(0));
    double tolerance = std::max(slope * 3, span * 0.004);
    r.pairs = match(pixels, lines, r.axis, tolerance);
    // The cap ends the loop when the matches keep switching between sets instead of settling.
    for (int round = 0; round < 30; ++round) {
        // Keeping the order at least two below the number of pairs leaves one pair more than there
        // are coefficients, so the residuals mean something: four pairs allow order 2, with three
        // coefficients. The order can rise in later rounds as more pairs are matched. Fewer than
        // three pairs end the loop.
        const int order = std::min(final_order, static_cast<int>(r.pairs.size()) - 2);
        if (order < 1)
            break;
        Polynomial next = fit_pairs(r.pairs, order);
        if (next.empty())
            break;
        r.axis = next;
        double sum = 0;
        for (const auto& [px, nm] : r.pairs)
            sum += (next(px) - nm) * (next(px) - nm);
        r.rms = std::sqrt(sum / static_cast<double>(r.pairs.size()));
        // Four times the RMS, but never below three quarters of a pixel: at 0.2 nm per pixel and
        // an RMS of 0.01 nm the tolerance is 0.15 nm. The outlier floor is then a tenth of a
        // pixel, 0.02 nm.
        tolerance = std::max(slope * 0.75, r.rms * 4);
        auto again = without_outliers(match(pixels, lines, r.axis, tolerance), r.axis, slope * 0.1);
        // Unchanged matches end the loop only at the full order.
        if (again == r.pairs && order == final_order)
            break;
        r.pairs = std::move(again);
    }
    return r;
}

std::string nm_text(double v)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(3) << v;
    return s.str();
}

} // namespace

CalibrationResult WavelengthCalibration::fit(const std::vector<Peak>& peaks, const std::vector<LampLine>& reference,
                                             std::size_t pixel_count, const CalibrationOptions& o)
{
    CalibrationResult result;
    Calibration cal;
    std::vector<double> widths;
    // Only unsaturated peaks set the typical width, so clipped ones cannot shift it.
    for (const Peak& p : peaks)
        if (!p.saturated)
            widths.push_back(p.fwhm_pixels);
    const double width = median_of(widths);
    // Peaks much wider or narrower than the others are blends of lines, merged or split
    // by the noise: their centres belong to none of the lines.
    std::vector<double> pixels;
    // With a median width of 3 pixels, peaks from 2.1 to 3.9 pixels wide are used. Saturated peaks
    // are set aside in cal, which reaches the caller only when the fit is accepted.
    for (const Peak& p : peaks) {
        if (p.saturated)
            cal.saturated.push_back(p);
        else if (std::abs(p.fwhm_pixels - width) <= 0.3 * width)
            pixels.push_back(p.pixel);
    }
    const double span = std::abs(o.guess_last_nm - o.guess_first_nm);
    // The same margin as the slack in straight_axes(), so lines beyond the reach of any axis
    // accepted there are dropped early. A guess of 400 to 800 nm with a tolerance of 0.12 keeps
    // 328 to 872 nm.
    const double lo = std::min(o.guess_first_nm, o.guess_last_nm) - 1.5 * o.guess_tolerance * span;
    const double hi = std::max(o.guess_first_nm, o.guess_last_nm) + 1.5 * o.guess_tolerance * span;
    std::vector<double> lines;
    for (const LampLine& l : reference)
        if (l.wavelength_nm >= lo && l.wavelength_nm <= hi)
            lines.push_back(l.wavelength_nm);
    std::sort(lines.begin(), lines.end());
    const double guessed_slope = span / std::max(static_cast<double>(pixel_count) - 1, 1.0);
    // Two peak widths converted to nm at the steepest dispersion that straight_axes() accepts: 3
    // pixels at 0.2 nm per pixel and a tolerance of 0.12 give 2 * 3 * 0.2 * 1.3 = 1.56 nm.
    lines = resolved_lines(lines, 2.0 * width * guessed_slope * (1 + 2.5 * o.guess_tolerance));
    // A polynomial has order + 1 coefficients, and one more pair is required so that the residuals
    // can show a bad fit. Order 3 needs 5.
    const int needed = o.order + 2;
    if (static_cast<int>(pixels.size()) < needed || static_cast<int>(lines.size()) < needed) {
        result.refusal = "too few lines: " + std::to_string(pixels.size()) + " unsaturated peaks and " +
                         std::to_string(lines.size()) + " resolved reference lines in the range; an order-" +
                         std::to_string(o.order) + " fit needs at least " + std::to_string(needed) + " of each";
        return result;
    }
    // The candidates that explain the most peaks as straight axes, each refined; the one
    // that ends with the most matches (then the smallest residual) wins.
    const auto candidates = straight_axes(pixels, lines, static_cast<double>(pixel_count), o, 40);
    if (candidates.empty()) {
        result.refusal = "no reference lines match the peaks within the guessed range";
        return result;
    }
    // Starts with no pairs and an RMS of 0, so the first refined axis that has pairs replaces it.
    Refined best;
    for (const Candidate& c : candidates) {
        Refined r = refine(c.axis, pixels, lines, span, o.order);
        if (r.pairs.size() > best.pairs.size() || (r.pairs.size() == best.pairs.size() && r.rms < best.rms))
            best = std::move(r);
    }
    const auto& pairs = best.pairs;
    if (static_cast<int>(pairs.size()) < needed) {
        result.refusal = "too few lines matched: " + std::to_string(pairs.size()) + " of " +
                         std::to_string(pixels.size()) + " peaks; an order-" + std::to_string(o.order) +
                         " fit needs at least " + std::to_string(needed);
        return result;
    }
    // Fitted afresh because refine() may run out of rounds with pairs newer than its axis. The
    // check above guarantees enough pairs for fit_pairs() to keep the full order.
    cal.axis = fit_pairs(pairs, o.order);
    double sum = 0;
    for (const auto& [px, nm] : pairs) {
        const double fitted = cal.axis(px);
        cal.lines.push_back({px, nm, fitted, fitted - nm});
        sum += (fitted - nm) * (fitted - nm);
        cal.max_residual_nm = std::max(cal.max_residual_nm, std::abs(fitted - nm));
    }
    cal.rms_nm = std::sqrt(sum / static_cast<double>(pairs.size()));
    // Written as a negated <= so that a NaN residual is refused as well.
    if (!(cal.rms_nm <= o.max_rms_nm)) {
        result.refusal = "the fit's RMS residual " + nm_text(cal.rms_nm) + " nm is above the limit of " +
                         nm_text(o.max_rms_nm) + " nm";
        return result;
    }
    result.calibration = std::move(cal);
    return result;
}

} // namespace kelvane_spectra
