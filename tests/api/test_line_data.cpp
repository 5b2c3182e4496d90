// The camera's settings shape its line data: CPU2's integration time sets the level of the
// virtual camera's spectrum.
#include <numeric>
#include <vector>

#include "LineFormat.h"
#include "api_fixture.h"

namespace {

constexpr uint32_t kPixels = 256;

// Mean sample of the first line the stream delivers.
double mean_of_first_line()
{
    std::vector<unsigned char> line(kPixels * 2);
    size_t have = 0;
    while (have < line.size()) {
        if (ls_waitforpipe(2000) <= 0)
            break;
        have += static_cast<size_t>(ls_getpipe(line.data() + have, static_cast<int>(line.size() - have)));
    }
    EXPECT_EQ(have, line.size());
    double sum = 0;
    for (uint32_t p = 0; p < kPixels; ++p)
        sum += line[2 * p] | (line[2 * p + 1] << 8);
    return sum / kPixels;
}

// Mean sample of a line without noise, for an integration time.
double expected_mean(uint32_t integration_us)
{
    kvsim::LineFormat format(kPixels);
    format.set_integration_time(integration_us);
    double sum = 0;
    for (uint32_t p = 0; p < kPixels; ++p)
        sum += format.level(p);
    return sum / kPixels;
}

using LineData = CameraTest;

TEST_F(LineData, IntegrationTimeSetsTheSignalLevel)
{
    kvsim::CameraConfig cfg;
    cfg.stream.pattern = kvsim::LinePattern::spectrum;
    cfg.stream.pixels = kPixels;
    add_camera(cfg);
    ASSERT_EQ(ls_enumdevices(), 1);

    for (uint32_t us : {5000u, 20000u}) {
        // Set, then reopen so that every line in the new ring buffer was made after the set.
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        ASSERT_EQ(ls_setinttime(us, 1000), 0);
        ASSERT_EQ(ls_opendevicebyindex(0), 0);
        // The noise is at most 32 counts per sample.
        EXPECT_NEAR(mean_of_first_line(), expected_mean(us), 32.0) << us;
    }
}

} // namespace
