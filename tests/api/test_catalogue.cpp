// The sensor catalogue at the C boundary: no camera needed, unsigned limits, null pointers.
#include "api_fixture.h"

#include <cerrno>

namespace {

// Checks the sensor lookups by type code, which answer without any camera being open. The numeric
// lookups fill variables through the caller's pointers and return 0, KQ_ERROR_SENSOR_TYPE for a
// type they do not accept, or EINVAL when an output pointer is null.
TEST(SensorCatalogue, LongestTimeComesThroughTheUnsignedPointer)
{
    unsigned int mintime = 0, maxtime = 0;
    ASSERT_EQ(ls_getminmaxtime(0x1004, &mintime, &maxtime), 0);
    EXPECT_EQ(mintime, 10u);
    EXPECT_EQ(maxtime, 4260000000u);
    // 4260000000 is above the largest signed 32-bit value, so passing it through an int on the way
    // would break the result.
    EXPECT_GT(maxtime, 2147483647u);
}

TEST(SensorCatalogue, LookupsWorkWithoutACamera)
{
    EXPECT_STREQ(ls_getsensorname(0x1012), "S15739-1024");
    // A type without a name yields placeholder text, so the result can still be compared as a
    // string.
    EXPECT_STREQ(ls_getsensorname(0x100C), "-?-");
    unsigned short mask = 0, bits = 0;
    EXPECT_EQ(ls_getsensorconfigmask(0x1002, &mask, &bits), 0);
    EXPECT_EQ(mask, 216);
    EXPECT_EQ(bits, 88);
    EXPECT_EQ(ls_getsensormuxmask(0x1003, &mask, &bits), 0);
    EXPECT_EQ(mask, 192);
    EXPECT_EQ(bits, 192);
    // 7 is a marker: a refused type must leave the caller's mask as it was.
    mask = 7;
    EXPECT_EQ(ls_getsensormuxmask(0x1013, &mask, &bits), KQ_ERROR_SENSOR_TYPE);
    EXPECT_EQ(mask, 7);
    unsigned short p[8];
    EXPECT_EQ(ls_getsensordefaultparameter(0x1000, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]), 0);
    const unsigned short want[8] = {216, 192, 31, 370, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], want[i]) << i;
}

TEST(SensorCatalogue, NullOutPointerIsEinval)
{
    unsigned short a = 0, b = 0;
    unsigned int t = 0;
    EXPECT_EQ(ls_getsensorconfigmask(0x1000, nullptr, &b), EINVAL);
    EXPECT_EQ(ls_getsensorconfigmask(0x1000, &a, nullptr), EINVAL);
    EXPECT_EQ(ls_getsensormuxmask(0x1000, nullptr, &b), EINVAL);
    EXPECT_EQ(ls_getminmaxtime(0x1000, &t, nullptr), EINVAL);
    EXPECT_EQ(ls_getminmaxtime(0x1000, nullptr, &t), EINVAL);
    unsigned short p[8];
    EXPECT_EQ(ls_getsensordefaultparameter(0x1000, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], nullptr), EINVAL);
    EXPECT_EQ(ls_getsensordefaultparameter(0x1000, nullptr, &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]), EINVAL);
}

} // namespace
