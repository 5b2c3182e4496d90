// The processing chain's steps, each against numbers worked out by hand.
#include "ProcessingChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using namespace kelvane_spectra;

namespace {

// Runs short lines of four pixels through ProcessingChain and compares the spectrum with
// hand-worked values. four_pixels() gives the base options, and each case then changes only what
// it tests. Lines go in either all at once through process() or one by one through add_line()
// followed by finish(), which returns the spectrum and clears the state for the next. Options that
// do not fit are refused in the constructor, before any line is taken.
ChainOptions four_pixels()
{
    ChainOptions o;
    o.pixels = 4;
    return o;
}

} // namespace

TEST(ProcessingChain, StepsInTheirOrder)
{
    const std::vector<std::uint16_t> lines = {
        110, 210, 310, 410,  // line 1
        130, 230, 330, 430,  // line 2
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*set)(ChainOptions&);
        std::vector<double> expected;
    };
    // The electrical dark is the level of pixel 0, taken off the whole spectrum. The boxcar window
    // shrinks at the ends: pixel 0 is (120 + 220) / 2 = 170, pixel 1 is (120 + 220 + 320) / 3 =
    // 220. The nonlinearity is corrected for each line after its dark and before averaging: 90 /
    // 1.09 and 110 / 1.11 average to about 90.83, while correcting the mean would give 100 / 1.1 =
    // 90.91. Absorbance is -log10(120 / 1200) = 1.
    const Case cases[] = {
        {"average", [](ChainOptions&) {}, {120, 220, 320, 420}},
        {"stored dark", [](ChainOptions& o) { o.dark = {20, 20, 20, 20}; }, {100, 200, 300, 400}},
        {"electrical dark from pixel 0", [](ChainOptions& o) { o.dark_pixels = {{0, 1}}; }, {0, 100, 200, 300}},
        {"boxcar 3", [](ChainOptions& o) { o.boxcar = 3; }, {170, 220, 320, 370}},
        {"nonlinearity", [](ChainOptions& o) { o.dark = {20, 20, 20, 20}; o.nonlinearity = Polynomial({1.0, 0.001}); },
         {(90 / 1.09 + 110 / 1.11) / 2, (190 / 1.19 + 210 / 1.21) / 2, (290 / 1.29 + 310 / 1.31) / 2,
          (390 / 1.39 + 410 / 1.41) / 2}},
        {"transmittance", [](ChainOptions& o) { o.quantity = Quantity::transmittance; o.reference = {240, 440, 640, 840}; },
         {0.5, 0.5, 0.5, 0.5}},
        {"absorbance", [](ChainOptions& o) { o.quantity = Quantity::absorbance; o.reference = {1200, 2200, 3200, 4200}; },
         {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        ChainOptions o = four_pixels();
        c.set(o);
        ProcessingChain chain(o);
        const Spectrum s = chain.process(lines.data(), 2);
        ASSERT_EQ(s.values.size(), 4u);
        EXPECT_EQ(s.lines, 2u);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(s.values[i], c.expected[i], 1e-9) << c.name << " pixel " << i;
    }
}

TEST(ProcessingChain, SaturationIsCarriedAndRatiosWithoutReferenceAreInvalid)
{
    ChainOptions o = four_pixels();
    o.saturation_level = 4095;
    o.quantity = Quantity::transmittance;
    // Zero and negative references both make a ratio meaningless, so pixels 1 and 3 must come out
    // invalid.
    o.reference = {100, 0, 100, -5};
    ProcessingChain chain(o);
    // Only this line reaches 4095 at pixel 2. The average with the other line is 2052.5, well
    // below the level, so saturation has to be noted per line and cannot be read from the mean.
    const std::vector<std::uint16_t> a = {50, 50, 4095, 50};
    const std::vector<std::uint16_t> b = {50, 50, 10, 50};
    chain.add_line(a.data());
    chain.add_line(b.data());
    const Spectrum s = chain.finish();
    EXPECT_EQ(s.saturated, (std::vector<std::uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(s.invalid, (std::vector<std::uint8_t>{0, 1, 0, 1}));
    EXPECT_TRUE(std::isnan(s.values[1]));
    EXPECT_NEAR(s.values[0], 0.5, 1e-12);
    // finish() starts again: the next spectrum knows nothing of the saturated line.
    chain.add_line(b.data());
    EXPECT_EQ(chain.finish().saturated, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(ProcessingChain, RefusesOptionsThatDoNotFit)
{
    // Each entry pairs words expected in the message with the change that causes it. Dark pixel
    // ranges exclude their end, so {2, 5} asks for pixel 4, one past the last.
    const std::pair<const char*, void (*)(ChainOptions&)> cases[] = {
        {"at least one pixel", [](ChainOptions& o) { o.pixels = 0; }},
        {"dark has", [](ChainOptions& o) { o.dark = {1, 2}; }},
        {"needs a reference", [](ChainOptions& o) { o.quantity = Quantity::absorbance; }},
        {"reference has", [](ChainOptions& o) { o.quantity = Quantity::reflectance; o.reference = {1}; }},
        {"odd", [](ChainOptions& o) { o.boxcar = 4; }},
        {"outside the line", [](ChainOptions& o) { o.dark_pixels = {{2, 5}}; }},
    };
    for (const auto& [words, set] : cases) {
        ChainOptions o = four_pixels();
        set(o);
        try {
            ProcessingChain chain(o);
            ADD_FAILURE() << "accepted: " << words;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
    }
}

TEST(ProcessingChain, QuantityNames)
{
    for (Quantity q : {Quantity::counts, Quantity::transmittance, Quantity::reflectance, Quantity::absorbance}) {
        Quantity back = Quantity::counts;
        ASSERT_TRUE(quantity_from_name(quantity_name(q), back));
        EXPECT_EQ(back, q);
    }
    Quantity q;
    // Only the return value counts here; `q` has no value before the call and is not read
    // afterwards.
    EXPECT_FALSE(quantity_from_name("density", q));
}
