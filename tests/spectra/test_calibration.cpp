// Peaks, polynomial fits and the wavelength calibration against synthetic lamp spectra
// whose true dispersion is known.
#include "PeakFinder.h"
#include "WavelengthCalibration.h"
#include "spectra_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace kelvane_spectra;
using spectra_test::lamp_spectrum;

namespace {

// Tests the path from a lamp spectrum to a wavelength axis in the order the data takes. Polynomial
// fits come first, then peak finding, then the calibration that matches peaks to lamp lines, and
// last the line tables. lamp_spectrum() draws lines through a known dispersion, so each result can
// be compared with the truth that produced it. The noise seeds are fixed, which keeps the
// tolerances repeatable.
constexpr std::size_t kPixels = 2048;

// `name` must be a built-in table, since the result is dereferenced without a check and builtin()
// gives an empty one for names it does not know.
std::vector<LampLine> lamp(const char* name)
{
    return *LampLines::builtin(name);
}

} // namespace

TEST(Polynomial, FitRecoversTheCoefficientsOfEachOrder)
{
    const std::vector<std::vector<double>> truths = {
        {5.0}, {350.0, 0.2}, {350.0, 0.2, -8e-6}, {350.0, 0.2, -8e-6, 1.5e-10}};
    for (const auto& truth : truths) {
        const Polynomial p(truth);
        std::vector<double> x, y;
        // Gives 22 points, from 0 to 2037. The check below steps by 11 instead, so it looks mostly
        // between the fitted points and, at 2046, slightly beyond the last one.
        for (int i = 0; i < 2048; i += 97) {
            x.push_back(i);
            y.push_back(p(i));
        }
        const Polynomial fitted = Polynomial::fit(x, y, p.order());
        ASSERT_EQ(fitted.order(), p.order());
        for (int i = 0; i < 2048; i += 11)
            EXPECT_NEAR(fitted(i), p(i), 1e-7) << "order " << p.order() << " at " << i;
        EXPECT_NEAR(fitted.slope(1000), p.slope(1000), 1e-9);
    }
}

TEST(Polynomial, RefusesPointsThatCannotDetermineIt)
{
    // A refusal is an empty polynomial, not an exception. Order 3 has four coefficients and gets
    // three points; a straight line needs two different x values.
    EXPECT_TRUE(Polynomial::fit({1, 2, 3}, {1, 2, 3}, 3).empty());     // too few points
    EXPECT_TRUE(Polynomial::fit({4, 4, 4, 4}, {1, 2, 3, 4}, 1).empty());  // one x only
}

TEST(PeakFinder, CentroidWidthAndHeightOfKnownLines)
{
    // Lines at fractional pixels, of several widths, on a baseline with noise.
    const Polynomial identity({0.0, 1.0});
    // With the identity dispersion a wavelength in nm is also a pixel position, so these numbers
    // are the expected centres. The relative intensity 0.5 times the peak of 20000 gives the
    // height of 10000 checked below.
    std::vector<LampLine> lines;
    for (double c : {100.3, 401.75, 800.5, 1200.1, 1650.9})
        lines.push_back({c, 0.5});
    for (double fwhm : {2.2, 3.0, 5.0}) {
        const auto s = lamp_spectrum(lines, identity, kPixels, 20000, fwhm, 15, 7);
        const auto peaks = PeakFinder().find(s.values);
        ASSERT_EQ(peaks.size(), lines.size()) << "fwhm " << fwhm;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            // Comparing by index needs the peaks in ascending pixel order, the order in which the
            // lines were listed.
            EXPECT_NEAR(peaks[i].pixel, s.true_pixels[i], 0.05) << "fwhm " << fwhm;
            EXPECT_NEAR(peaks[i].fwhm_pixels, fwhm, 0.1 * fwhm + 0.3) << "fwhm " << fwhm;
            EXPECT_NEAR(peaks[i].height, 10000, 600) << "fwhm " << fwhm;
            EXPECT_FALSE(peaks[i].saturated);
        }
    }
}

TEST(PeakFinder, SaturatedPeaksAreMarkedAndTheHighestKept)
{
    const Polynomial identity({0.0, 1.0});
    // Above the baseline of 1000 the lines reach about 19000, 91000 and 37000 counts. Only the
    // middle one passes 65535, where lamp_spectrum() clips it.
    const auto s = lamp_spectrum({{300.0, 0.2}, {700.0, 1.0}, {1500.0, 0.4}}, identity, kPixels, 90000, 3.0, 10, 3);
    auto peaks = PeakFinder().find(s.values);
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_FALSE(peaks[0].saturated);
    EXPECT_TRUE(peaks[1].saturated);
    EXPECT_FALSE(peaks[2].saturated);

    PeakOptions two;
    // The limit must drop the weakest line, at 300, although it comes first by pixel. A saturated
    // peak still counts as a high one.
    two.max_peaks = 2;
    peaks = PeakFinder(two).find(s.values);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_NEAR(peaks[0].pixel, 700, 0.5);
    EXPECT_NEAR(peaks[1].pixel, 1500, 0.5);
}

TEST(PeakFinder, FlatOrNoisySpectrumHasNoPeaks)
{
    const auto s = lamp_spectrum({}, Polynomial({0.0, 1.0}), kPixels, 0, 3, 30, 11);
    EXPECT_TRUE(PeakFinder().find(s.values).empty());
    // A constant spectrum has no noise at all, a separate edge case from the noisy one above.
    EXPECT_TRUE(PeakFinder().find(std::vector<double>(kPixels, 500.0)).empty());
}

struct CalibrationCase {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    const char* lamp;
    // In ascending powers of the pixel: nm at pixel 0, nm per pixel, then the curvature terms.
    std::vector<double> dispersion;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CalibrationCase. Without it a failing case would show its parameter as raw bytes.
void PrintTo(const CalibrationCase& c, std::ostream* os)
{
    *os << c.name;
}

class Calibrate : public ::testing::TestWithParam<CalibrationCase> {};

// For each dispersion, with the guessed range right and up to 10 % of its span off at
// either end, the fitted axis follows the truth within 0.05 nm RMS and 0.1 nm at worst
// over every pixel.
TEST_P(Calibrate, FittedAxisFollowsTheTruthWithTheGuessTenPercentOff)
{
    const CalibrationCase& c = GetParam();
    const Polynomial truth(c.dispersion);
    const auto s = lamp_spectrum(lamp(c.lamp), truth, kPixels);
    const auto peaks = PeakFinder().find(s.values);
    const double first = truth(0);
    const double last = truth(kPixels - 1);
    const double span = last - first;
    // Equal offsets shift the guessed range, opposite ones squeeze or stretch it. For the visible
    // grating the truth runs from 340 to about 818.2 nm, a span of 478.2, so {0.1, -0.1} guesses
    // about 387.8 to 770.4 nm. The peaks are found once, outside the loop, so only the guess
    // varies.
    for (const auto& [df, dl] : std::vector<std::pair<double, double>>{
             {0, 0}, {0.1, 0.1}, {-0.1, -0.1}, {0.1, -0.1}, {-0.1, 0.1}, {0.1, 0}, {0, -0.1}}) {
        CalibrationOptions o;
        o.guess_first_nm = first + df * span;
        o.guess_last_nm = last + dl * span;
        const auto result = WavelengthCalibration::fit(peaks, lamp(c.lamp), kPixels, o);
        // Has to be an ASSERT: the next line dereferences the calibration.
        ASSERT_TRUE(result.calibration) << c.name << " off " << df << "/" << dl << ": " << result.refusal;
        const Calibration& cal = *result.calibration;
        double sum = 0, worst = 0;
        for (std::size_t p = 0; p < kPixels; ++p) {
            const double e = cal.axis(static_cast<double>(p)) - truth(static_cast<double>(p));
            sum += e * e;
            worst = std::max(worst, std::abs(e));
        }
        EXPECT_LT(std::sqrt(sum / kPixels), 0.05) << c.name << " off " << df << "/" << dl;
        EXPECT_LT(worst, 0.1) << c.name << " off " << df << "/" << dl;
        EXPECT_GE(cal.lines.size(), 8u) << c.name;
        EXPECT_LT(cal.rms_nm, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoDispersions, Calibrate,
    ::testing::Values(CalibrationCase{"visible_grating_hg_ar", "hg-ar", {340.0, 0.25, -8e-6}},
                      CalibrationCase{"narrow_grating_ne", "ne", {536.0, 0.1, -3e-6, 2e-10}},
                      CalibrationCase{"uv_grating_hg", "hg", {252.0, 0.165, -2e-6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Calibrate, RefusesTooFewLinesAndReportsSaturatedOnes)
{
    const Polynomial truth({340.0, 0.25, -8e-6});
    // Mercury alone at a level that saturates its brightest lines.
    const auto s = lamp_spectrum(lamp("hg"), truth, kPixels, 120000);
    const auto peaks = PeakFinder().find(s.values);
    CalibrationOptions o;
    o.guess_first_nm = truth(0);
    o.guess_last_nm = truth(kPixels - 1);
    // Order 5 has six coefficients to determine, order 2 only three. The same peaks are refused
    // for the first and accepted for the second, so the refusal comes from the order and not from
    // the spectrum.
    o.order = 5;
    const auto result = WavelengthCalibration::fit(peaks, lamp("hg"), kPixels, o);
    EXPECT_FALSE(result.calibration);
    EXPECT_NE(result.refusal.find("too few lines"), std::string::npos) << result.refusal;

    o.order = 2;
    const auto lower = WavelengthCalibration::fit(peaks, lamp("hg"), kPixels, o);
    ASSERT_TRUE(lower.calibration) << lower.refusal;
    EXPECT_FALSE(lower.calibration->saturated.empty());
    // No saturated peak may be among the matched lines: clipping flattens its top, so its position
    // is less certain.
    for (const MatchedLine& m : lower.calibration->lines)
        for (const Peak& sat : lower.calibration->saturated)
            EXPECT_NE(m.pixel, sat.pixel);
}

TEST(Calibrate, RefusesAFitAboveTheRmsLimit)
{
    const Polynomial truth({340.0, 0.25, -8e-6});
    const auto s = lamp_spectrum(lamp("hg-ar"), truth, kPixels);
    const auto peaks = PeakFinder().find(s.values);
    CalibrationOptions o;
    o.guess_first_nm = truth(0);
    o.guess_last_nm = truth(kPixels - 1);
    // Noise and rounding to whole counts move the peaks far more than this limit allows. The guess
    // is exact, so only the RMS check is left to refuse the fit.
    o.max_rms_nm = 1e-6;
    const auto result = WavelengthCalibration::fit(peaks, lamp("hg-ar"), kPixels, o);
    EXPECT_FALSE(result.calibration);
    EXPECT_NE(result.refusal.find("RMS"), std::string::npos) << result.refusal;
}

TEST(LampLines, BuiltinTablesAndFiles)
{
    for (const auto& name : LampLines::names()) {
        const auto lines = LampLines::builtin(name);
        ASSERT_TRUE(lines);
        EXPECT_GE(lines->size(), 12u) << name;
    }
    EXPECT_FALSE(LampLines::builtin("xe"));
    // The combined table must hold both element tables in full, with nothing merged or dropped.
    EXPECT_EQ(LampLines::builtin("hg-ar")->size(), LampLines::builtin("hg")->size() + LampLines::builtin("ar")->size());
}
