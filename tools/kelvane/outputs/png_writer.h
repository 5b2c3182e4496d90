// Writing a grayscale PNG, 8 or 16 bits per sample, row by row with libpng.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kelvane_tool {

// The largest width and height that a PNG can hold (its header's fields are 31-bit).
constexpr std::uint32_t kPngMaxDimension = 0x7FFFFFFF;

// Fills row (width samples of depth bits, 16-bit samples big-endian as PNG stores them)
// with image row y; called for y = 0 .. height-1 in order.
using PngRowSource = void (*)(void* context, std::uint32_t y, std::uint8_t* row);

struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 8;  // 8 or 16
};

// Writes the image to out; returns an empty string on success, else the reason (the
// system's text for a failed write, libpng's message otherwise).
std::string write_gray_png(std::FILE* out, const PngImage& image, std::uint8_t* row, PngRowSource source,
                           void* context);

} // namespace kelvane_tool
