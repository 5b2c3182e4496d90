// The virtual camera's light behind the grating: lamp lines where the dispersion puts them,
// the absorber's known transmission, the shutter, the dark that grows with the integration
// time, and the known nonlinearity of the response.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "LampLines.h"
#include "LineFormat.h"
#include "OpticalScene.h"

namespace {

using kvsim::LineFormat;
using kvsim::OpticalScene;
using kvsim::SceneConfig;

// Builds virtual camera lines under a chosen light and compares their pixel levels with values
// worked out from the same SceneConfig. format() makes a new LineFormat for each scene and
// integration time, so a change to the scene shows only in formats built after it. The absorber
// test relies on this: it builds `open` first, alters the scene, then divides the two levels.
// Static OpticalScene functions supply the pixel-to-wavelength mapping and the response that the
// tests check directly.
constexpr uint32_t kPixels = 2048;

LineFormat format(LineFormat::Light light, const SceneConfig& scene, uint32_t integration_us = 10000)
{
    LineFormat f(kPixels);
    f.set_light(light, scene);
    f.set_integration_time(integration_us);
    return f;
}

TEST(OpticalScene, LampLinesSitWhereTheDispersionPutsThem)
{
    for (const std::vector<double>& dispersion : {std::vector<double>{340.0, 0.25, -8e-6},
                                                  std::vector<double>{500.0, 0.12, -2e-6, 1e-10}}) {
        SceneConfig scene;
        scene.dispersion = dispersion;
        scene.lamp = "hg-ar";
        const LineFormat f = format(LineFormat::Light::lamp, scene);
        int checked = 0;
        const auto lines = *kelvane_spectra::LampLines::builtin("hg-ar");
        for (const auto& line : lines) {
            // A neighbour closer than 2 nm, about 8 pixels at 0.25 nm per pixel, could shift the
            // top of the summed peak, so such lines are left out. Comparing addresses keeps a line
            // from counting as its own neighbour, which works because both loops take references
            // into `lines`.
            bool blended = false;
            for (const auto& other : lines)
                blended = blended || (&other != &line && std::abs(other.wavelength_nm - line.wavelength_nm) < 2.0);
            if (blended)
                continue;
            // The pixel nearest the line's true position is the top of its peak.
            double p = (line.wavelength_nm - dispersion[0]) / dispersion[1];
            for (int i = 0; i < 30; ++i) {
                double nm = 0, slope = 0;
                // Horner's scheme for the value and its derivative together. `slope` must be
                // updated first because it needs the value of `nm` from before this step. With
                // {340, 0.25, -8e-6} it ends as 0.25 - 1.6e-5 * p.
                for (std::size_t k = dispersion.size(); k-- > 0;) {
                    slope = slope * p + nm;
                    nm = nm * p + dispersion[k];
                }
                p -= (nm - line.wavelength_nm) / slope;
            }
            const long top = std::lround(p);
            // The checks below read top - 3 and top + 3, so `top` has to lie in 3..2044 for 2048
            // pixels. This also drops lines that fall off the detector.
            if (top < 3 || top > long(kPixels) - 4)
                continue;
            EXPECT_NEAR(OpticalScene::wavelength(scene, p), line.wavelength_nm, 1e-9);
            EXPECT_GE(f.level(uint32_t(top)), f.level(uint32_t(top - 3))) << line.wavelength_nm;
            EXPECT_GE(f.level(uint32_t(top)), f.level(uint32_t(top + 3))) << line.wavelength_nm;
            ++checked;
        }
        // Without a minimum the test would pass even if every line had been skipped.
        EXPECT_GE(checked, 6);
    }
}

TEST(OpticalScene, AbsorberShutterDarkAndResponse)
{
    SceneConfig scene;
    const LineFormat open = format(LineFormat::Light::continuum, scene);
    scene.absorber = {true, 550.0, 40.0, 0.5};
    const LineFormat absorbed = format(LineFormat::Light::continuum, scene);
    // The pixel at the band's centre: (550 - 340) / 0.25 ≈ 840 (plus the curvature).
    uint32_t centre = 0;
    for (uint32_t p = 0; p < kPixels; ++p)
        if (std::abs(OpticalScene::wavelength(scene, p) - 550.0) < std::abs(OpticalScene::wavelength(scene, centre) - 550.0))
            centre = p;
    const double dark = 256 + 2000 * 0.01;
    // The dark is not light and does not pass the absorber, so it comes off both levels before the
    // ratio. At 10 ms it is 256 + 20 = 276. An absorbance of 0.5 leaves a ratio of about 0.316.
    const double t = (absorbed.level(centre) - dark) / (open.level(centre) - dark);
    EXPECT_NEAR(-std::log10(t), 0.5, 0.01);
    EXPECT_NEAR(absorbed.level(10) - dark, open.level(10) - dark, 2.0) << "far from the band, no absorption";

    scene.shutter_closed = true;
    for (uint32_t us : {10000u, 100000u, 1000000u}) {
        const LineFormat shut = format(LineFormat::Light::continuum, scene, us);
        // The product is formed in 32-bit unsigned arithmetic before the division: 2000 * 1000000
        // is 2e9 and still fits, but times above about 2.1 s would wrap. The results are 276, 456
        // and 2256.
        const double expected = 256 + 2000 * us / 1e6;
        EXPECT_EQ(shut.level(centre), uint16_t(expected)) << us;
        // The noise grows with the dark: its spread at 1 s is wider than at 10 ms.
        double spread = 0;
        for (uint64_t line = 0; line < 200; ++line)
            spread = std::max(spread, std::abs(double(shut.sample(line, 100)) - shut.level(100)));
        if (us == 1000000u)
            EXPECT_GT(spread, 100.0);
        else if (us == 10000u)
            EXPECT_LT(spread, 40.0);
    }

    SceneConfig bent;
    bent.nonlinearity = -0.05;
    EXPECT_DOUBLE_EQ(OpticalScene::response(bent, 65535.0), 65535.0 * 0.95);
    EXPECT_DOUBLE_EQ(OpticalScene::response(SceneConfig{}, 1234.0), 1234.0);
}

TEST(OpticalScene, DispersionText)
{
    std::vector<double> c;
    EXPECT_TRUE(OpticalScene::parse_dispersion("350,0.2", c));
    EXPECT_EQ(c, (std::vector<double>{350, 0.2}));
    EXPECT_TRUE(OpticalScene::parse_dispersion("350,0.2,-1e-5,2e-10", c));
    for (const char* bad : {"", "350", "350,0.2,1,2,3", "350,x", "350,-0.2", "nan,0.2"})
        EXPECT_FALSE(OpticalScene::parse_dispersion(bad, c)) << bad;
}

}  // namespace
