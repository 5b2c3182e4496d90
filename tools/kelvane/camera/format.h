// Number formatting shared by the text outputs.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane_tool {

// "0x1a2b": value as hexadecimal with at least digits digits.
std::string hex(std::uint32_t value, int digits = 4);

// "12.3 MB" / "4.00 KB" style: bytes with a decimal unit.
std::string human_bytes(double bytes);

} // namespace kelvane_tool
