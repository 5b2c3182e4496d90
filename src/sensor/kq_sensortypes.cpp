// Sensor head and analog front end: the catalogue of supported sensors.
#include "sensor/kq_sensortypes.h"

#include "kelvane.h"

#include <cstddef>

namespace {

// Answers questions about a sensor from a constant table keyed by type code. Each lookup passes
// its code to find, which gives the matching row or null, and then hands out fields of that row.
// An unknown code leaves the outputs of the two mask lookups alone, while the parameter and time
// lookups set theirs to 0. Nothing here changes at run time, so calls may come in any order.
struct sensor_record {
    unsigned short type;
    const char* name;
    // In each row the bits lie inside their mask: 0x58 within 0xD8 and 0x48 within 0xC8 both leave
    // only 0x80 clear.
    unsigned short configmask, configbits;
    unsigned short muxmask, muxbits;
    unsigned short defaults[4];   // the fifth to eighth default parameters are always 0
    // These must stay unsigned: 4260000000 fits in 32 bits but is above the signed limit of
    // 2147483647.
    unsigned int mintime, maxtime;
};

// One row per known type code. The first two default parameters repeat the two masks.
constexpr sensor_record catalogue[] = {
    {0x1000, "ILX554B",     0xD8, 0x58, 0xC0, 0xC0, {216, 192, 31, 370}, 1053, 2100000000u},
    {0x1001, "ILX553B",     0xD8, 0x58, 0xC0, 0xC0, {216, 192, 18, 0},   1312, 1020000000u},
    {0x1002, "ILX751B",     0xD8, 0x58, 0xC0, 0xC0, {216, 192, 0, 0},    3,    2100000000u},
    {0x1003, "TSL201R",     0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    33,   100000u},
    {0x1004, "TCD1304",     0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    10,   4260000000u},
    {0x1005, "TSL1402R",    0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    140,  100000u},
    {0x1006, "S12443",      0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    20,   4260000000u},
    {0x1007, "S11108",      0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    27,   4260000000u},
    {0x1008, "S11639-01",   0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    27,   4260000000u},
    {0x1009, "S11638",      0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    27,   4260000000u},
    {0x100A, "S12706",      0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    27,   4260000000u},
    {0x100B, "S13496",      0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    27,   4260000000u},
    {0x1012, "S15739-1024", 0xC8, 0x48, 0xC0, 0xC0, {200, 192, 0, 0},    27,   4260000000u},
};

const char* const unknown_name = "-?-";

// Searches row by row, because the codes have a gap: 0x100B is followed by 0x1012, so a code minus
// 0x1000 is not a row number. The returned pointer stays valid, as the table is static.
const sensor_record* find(unsigned short type)
{
    // The loop variable has to be a reference; the address of a copy would dangle after the
    // return.
    for (const sensor_record& r : catalogue)
        if (r.type == type) return &r;
    return nullptr;
}

} // namespace

int kq_sensortypes::get_sensor_configmask(unsigned short type, unsigned short& mask,
                                          unsigned short& bits)
{
    const sensor_record* r = find(type);
    if (!r) return KQ_ERROR_SENSOR_TYPE;
    mask = r->configmask;
    bits = r->configbits;
    return 0;
}

int kq_sensortypes::get_sensor_muxmask(unsigned short type, unsigned short& mask,
                                       unsigned short& bits)
{
    const sensor_record* r = find(type);
    if (!r) return KQ_ERROR_SENSOR_TYPE;
    mask = r->muxmask;
    bits = r->muxbits;
    return 0;
}

int kq_sensortypes::get_sensor_default_parameter(unsigned short type, unsigned short& p1,
                                                 unsigned short& p2, unsigned short& p3,
                                                 unsigned short& p4, unsigned short& p5,
                                                 unsigned short& p6, unsigned short& p7,
                                                 unsigned short& p8)
{
    // Zeroing all eight before the search covers both the unknown code and p5 to p8, which no row
    // supplies. Type 0x1000 ends as 216, 192, 31, 370, 0, 0, 0, 0.
    unsigned short* out[] = {&p1, &p2, &p3, &p4, &p5, &p6, &p7, &p8};
    for (unsigned short* p : out) *p = 0;
    const sensor_record* r = find(type);
    if (!r) return KQ_ERROR_SENSOR_TYPE;
    // The row's array sets the bound, so it may grow to eight entries, the length of out.
    for (std::size_t i = 0; i < sizeof r->defaults / sizeof r->defaults[0]; ++i)
        *out[i] = r->defaults[i];
    return 0;
}

const char* kq_sensortypes::get_sensor_name(unsigned short type)
{
    const sensor_record* r = find(type);
    return r ? r->name : unknown_name;
}

int kq_sensortypes::get_minmax_time(unsigned short type, unsigned int& mintime,
                                    unsigned int& maxtime)
{
    const sensor_record* r = find(type);
    mintime = r ? r->mintime : 0;
    maxtime = r ? r->maxtime : 0;
    return r ? 0 : KQ_ERROR_SENSOR_TYPE;
}
