// Writing an 8-bit grayscale PNG row by row with libpng.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvane_tool {

// Fills row (width bytes) with image row y; called for y = 0 .. height-1 in order.
using PngRowSource = void (*)(void* context, std::uint32_t y, std::uint8_t* row);

// Writes the image to out; returns an empty string on success, else libpng's message.
std::string write_gray_png(std::FILE* out, std::uint32_t width, std::uint32_t height, std::uint8_t* row,
                           PngRowSource source, void* context);

} // namespace kelvane_tool
