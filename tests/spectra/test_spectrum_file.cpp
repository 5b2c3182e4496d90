// Saved spectra: read back as written, damaged files named with their line, and the
// conditions of a dark or reference compared with those of the measurement using it.
#include "SpectrumFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

using namespace kelvane_spectra;
using nlohmann::json;

namespace {

// Builds a three-pixel spectrum that is written, read back and compared, and that also serves as
// the stored dark in the comparison of conditions. Its values include a NaN and a saturated pixel,
// so the round trip covers more than plain numbers. The calibrated form adds wavelengths and their
// coefficients. Damaged files are written as raw text instead, since SpectrumFile itself would not
// produce them.
SpectrumFile sample(bool calibrated)
{
    SpectrumFile f;
    f.serial = "KV000001";
    f.pixels = 3;
    f.settings = {{"integration_time_us", 10000}, {"mode", 0}, {"gains", {1, 2, 3}}};
    f.processing = {{"average", 10}, {"quantity", "counts"}};
    f.time = "2026-12-19T03:30:00Z";
    f.values = {1.5, std::nan(""), 65535};
    f.saturated = {0, 0, 1};
    if (calibrated) {
        f.wavelengths_nm = {340, 340.25, 340.5};
        f.calibration = {{"coefficients", {340, 0.25}}, {"rms_nm", 0.01}};
    }
    return f;
}

std::string temp_path(const char* name)
{
    // GoogleTest's TempDir() ends with a separator, so the name can simply be appended.
    return ::testing::TempDir() + name;
}

} // namespace

TEST(SpectrumFile, ReadsBackWhatItWrites)
{
    for (bool calibrated : {false, true}) {
        const SpectrumFile f = sample(calibrated);
        const std::string path = temp_path("spectrum.csv");
        f.write(path);
        const SpectrumFile back = SpectrumFile::read(path);
        EXPECT_EQ(back.header(), f.header());
        ASSERT_EQ(back.values.size(), 3u);
        EXPECT_EQ(back.values[0], 1.5);
        // NaN is unequal even to itself, so the values are checked one by one and not as a whole
        // vector.
        EXPECT_TRUE(std::isnan(back.values[1]));
        EXPECT_EQ(back.saturated, f.saturated);
        EXPECT_EQ(back.wavelengths_nm, f.wavelengths_nm);
        std::remove(path.c_str());
    }
}

TEST(SpectrumFile, DamagedFilesNameTheLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"pixel,value\n0,1\n", ":1: not a spectrum saved by kelvane"},
        {"# kelvane spectrum\n# settings {}\npixel,value,saturated\n", ":2: a header line"},
        {"# kelvane spectrum\n# settings: {x\npixel,value,saturated\n", ":2: the value of settings"},
        {"# kelvane spectrum\npixel,counts\n", ":2: expected the columns"},
        {"# kelvane spectrum\npixel,value,saturated\n0,1,0\n1,x,0\n", ":4: \"x\" is not a number"},
        {"# kelvane spectrum\npixel,value,saturated\n0,1,0\n2,1,0\n", ":4: pixel 2 out of order"},
        {"# kelvane spectrum\n# pixels: 3\npixel,value,saturated\n0,1,0\n", "says 3 pixels"},
    };
    const std::string path = temp_path("damaged.csv");
    for (const auto& [text, words] : cases) {
        // Opening truncates the file, so each case replaces the one before it, and the stream
        // closes before read() opens the path.
        std::ofstream(path) << text;
        try {
            SpectrumFile::read(path);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
        }
    }
    std::remove(path.c_str());
}

TEST(SpectrumFile, DifferencesNameEachChangedCondition)
{
    const SpectrumFile dark = sample(false);
    EXPECT_TRUE(dark.differences("KV000001", 3, dark.settings).empty());
    json now = dark.settings;
    now["integration_time_us"] = 20000;
    // The stored settings have no offsets, so the old value is reported as null. Unchanged
    // settings such as mode and gains must not appear, which leaves four differences: serial,
    // pixels and two settings.
    now["offsets"] = {0, 0, 0};
    const auto d = dark.differences("KV000002", 4, now);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], "serial KV000002 now, KV000001 then");
    EXPECT_EQ(d[1], "4 pixels now, 3 then");
    EXPECT_EQ(d[2], "integration_time_us 20000 now, 10000 then");
    EXPECT_EQ(d[3], "offsets [0,0,0] now, null then");
}
