// The sensor catalogue: every known type code, the unlisted codes inside and outside the
// range, and what the out-values hold after a failed lookup.
#include "kelvane.h"
#include "sensor/kq_sensortypes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

// One expected catalogue entry. The defaults stand in the argument order of
// get_sensor_default_parameter, and in each row the first two repeat configmask and muxmask. The
// times are unsigned because 4260000000 is above the largest int, 2147483647.
struct known_case {
    unsigned short type;
    const char* name;
    unsigned short configmask, configbits, muxmask, muxbits;
    std::array<unsigned short, 8> defaults;
    unsigned int mintime, maxtime;
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so a failure
// names the sensor instead of dumping the bytes of the struct.
void PrintTo(const known_case& c, std::ostream* os)
{
    *os << c.name;
}

const known_case known[] = {
    {0x1000, "ILX554B",     216, 88, 192, 192, {216, 192, 31, 370, 0, 0, 0, 0}, 1053, 2100000000u},
    {0x1001, "ILX553B",     216, 88, 192, 192, {216, 192, 18, 0, 0, 0, 0, 0},   1312, 1020000000u},
    {0x1002, "ILX751B",     216, 88, 192, 192, {216, 192, 0, 0, 0, 0, 0, 0},    3,    2100000000u},
    {0x1003, "TSL201R",     200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    33,   100000u},
    {0x1004, "TCD1304",     200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    10,   4260000000u},
    {0x1005, "TSL1402R",    200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    140,  100000u},
    {0x1006, "S12443",      200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    20,   4260000000u},
    {0x1007, "S11108",      200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    27,   4260000000u},
    {0x1008, "S11639-01",   200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    27,   4260000000u},
    {0x1009, "S11638",      200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    27,   4260000000u},
    {0x100A, "S12706",      200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    27,   4260000000u},
    {0x100B, "S13496",      200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    27,   4260000000u},
    {0x1012, "S15739-1024", 200, 72, 192, 192, {200, 192, 0, 0, 0, 0, 0, 0},    27,   4260000000u},
};

// The six unlisted codes inside the range, its neighbours outside, and the extremes.
const unsigned short unlisted[] = {0x100C, 0x100D, 0x100E, 0x100F, 0x1010, 0x1011,
                                   0x0FFF, 0x1013, 0x0000, 0xFFFF};

class KnownSensor : public ::testing::TestWithParam<known_case> {};
class UnlistedSensor : public ::testing::TestWithParam<unsigned short> {};

TEST_P(KnownSensor, LooksUpEveryValue)
{
    const known_case& c = GetParam();
    kq_sensortypes catalogue;
    EXPECT_EQ(std::string(catalogue.get_sensor_name(c.type)), c.name);

    // No row expects 1, so a lookup that returns 0 without writing its out-values fails the
    // comparisons below.
    unsigned short mask = 1, bits = 1;
    EXPECT_EQ(catalogue.get_sensor_configmask(c.type, mask, bits), 0);
    EXPECT_EQ(mask, c.configmask);
    EXPECT_EQ(bits, c.configbits);

    // Both go back to 1, so that what the configmask lookup left behind cannot stand in for a
    // result of the muxmask lookup.
    mask = bits = 1;
    EXPECT_EQ(catalogue.get_sensor_muxmask(c.type, mask, bits), 0);
    EXPECT_EQ(mask, c.muxmask);
    EXPECT_EQ(bits, c.muxbits);

    std::array<unsigned short, 8> p;
    // The fill differs from every listed default, the zeros included. The trailing zeros must
    // therefore be written by the call.
    p.fill(0xAAAA);
    EXPECT_EQ(catalogue.get_sensor_default_parameter(c.type, p[0], p[1], p[2], p[3], p[4], p[5],
                                                     p[6], p[7]), 0);
    EXPECT_EQ(p, c.defaults);
    // These two lines hold the table itself together: a new row whose defaults do not start with
    // its two masks fails here, even if the lookup returns just what the row lists.
    EXPECT_EQ(p[0], c.configmask);
    EXPECT_EQ(p[1], c.muxmask);

    unsigned int mintime = 1, maxtime = 1;
    EXPECT_EQ(catalogue.get_minmax_time(c.type, mintime, maxtime), 0);
    EXPECT_EQ(mintime, c.mintime);
    EXPECT_EQ(maxtime, c.maxtime);
}

TEST_P(UnlistedSensor, FailsWithTheOutValueRules)
{
    const unsigned short type = GetParam();
    kq_sensortypes catalogue;
    // The name lookup has no error code; an unlisted type is recognised by this placeholder text.
    EXPECT_EQ(std::string(catalogue.get_sensor_name(type)), "-?-");

    // A failed mask lookup must leave its out-values alone. Two different start values also expose
    // a swap, and they need no reset between the two calls because neither may change them.
    unsigned short mask = 0x1234, bits = 0x5678;
    EXPECT_EQ(catalogue.get_sensor_configmask(type, mask, bits), KQ_ERROR_SENSOR_TYPE);
    EXPECT_EQ(mask, 0x1234);
    EXPECT_EQ(bits, 0x5678);
    EXPECT_EQ(catalogue.get_sensor_muxmask(type, mask, bits), KQ_ERROR_SENSOR_TYPE);
    EXPECT_EQ(mask, 0x1234);
    EXPECT_EQ(bits, 0x5678);

    std::array<unsigned short, 8> p;
    p.fill(0xAAAA);
    EXPECT_EQ(catalogue.get_sensor_default_parameter(type, p[0], p[1], p[2], p[3], p[4], p[5],
                                                     p[6], p[7]), KQ_ERROR_SENSOR_TYPE);
    // Unlike the masks, the default parameters are cleared on failure. The outer parentheses keep
    // the comma in the template arguments from splitting the macro's arguments.
    EXPECT_EQ(p, (std::array<unsigned short, 8>{}));

    // The limits follow the clearing rule too, so they start non-zero to make the change to 0
    // visible.
    unsigned int mintime = 7, maxtime = 7;
    EXPECT_EQ(catalogue.get_minmax_time(type, mintime, maxtime), KQ_ERROR_SENSOR_TYPE);
    EXPECT_EQ(mintime, 0u);
    EXPECT_EQ(maxtime, 0u);
}

// googletest names may not contain a hyphen, which "S11639-01" has, so the unique type code names
// the case: 0x1008 becomes "x1008".
std::string known_name(const ::testing::TestParamInfo<known_case>& info)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "x%04X", info.param.type);
    return buf;
}

std::string unlisted_name(const ::testing::TestParamInfo<unsigned short>& info)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "x%04X", info.param);
    return buf;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, KnownSensor, ::testing::ValuesIn(known), known_name);
INSTANTIATE_TEST_SUITE_P(Catalogue, UnlistedSensor, ::testing::ValuesIn(unlisted), unlisted_name);

TEST(Catalogue, HoldsExactlyThirteenCodesFromFirstToLast)
{
    kq_sensortypes catalogue;
    int count = 0;
    unsigned short first = 0, last = 0;
    // The counter is wider than the type code on purpose: an unsigned short would wrap from 0xFFFF
    // to 0 and the loop would never end.
    for (unsigned int t = 0; t <= 0xFFFF; ++t) {
        unsigned int lo = 0, hi = 0;
        if (catalogue.get_minmax_time(static_cast<unsigned short>(t), lo, hi) != 0) continue;
        // The old count is compared, so first is set by the first hit alone, while last moves with
        // each hit. The span 0x1000 to 0x1012 has 19 codes; 13 hits leave the six gaps listed
        // above.
        if (count++ == 0) first = static_cast<unsigned short>(t);
        last = static_cast<unsigned short>(t);
    }
    EXPECT_EQ(count, 13);
    EXPECT_EQ(first, 0x1000);
    EXPECT_EQ(last, 0x1012);
}

TEST(Catalogue, LongestTimeAboveSignedRangeStaysUnsigned)
{
    kq_sensortypes catalogue;
    unsigned int mintime = 0, maxtime = 0;
    ASSERT_EQ(catalogue.get_minmax_time(0x1004, mintime, maxtime), 0);
    EXPECT_EQ(mintime, 10u);
    EXPECT_EQ(maxtime, 4260000000u);
    // The same number in hexadecimal has its top bit set; read as a signed 32-bit int it would be
    // -34967296.
    EXPECT_EQ(maxtime, 0xFDEA7100u);
}

TEST(Catalogue, NameTextIsStable)
{
    kq_sensortypes catalogue;
    const char* a = catalogue.get_sensor_name(0x1012);
    const char* b = catalogue.get_sensor_name(0x1012);
    // On const char* this compares addresses, not text: repeated lookups must return the same
    // pointer.
    EXPECT_EQ(a, b);
    EXPECT_NE(catalogue.get_sensor_name(0x100C), nullptr);
}

} // namespace
