/*
 * Turns numbers into short display text, each through a fixed local buffer.
 */
#include "camera/format.h"

#include <cstdio>

namespace kelvane_tool {

std::string hex(std::uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
    return text;
}

std::string human_bytes(double bytes)
{
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    // Divides by 1000, not 1024, and stops at the last unit: 1500000 gives "1.5 MB", 1e16 gives
    // "10000.0 TB".
    while (bytes >= 1000.0 && unit < 4) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

} // namespace kelvane_tool
