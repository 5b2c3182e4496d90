/*
 * Computes 16-bit samples of a synthetic line signal for any position in an endless byte stream.
 * reshape() builds the light per pixel, refresh() turns it into noise-free levels, and sample()
 * adds the noise on demand. Every setter ends in refresh(), directly or through reshape(), so the
 * levels match the settings before the next read. Noise depends only on line and pixel, so with
 * unchanged settings a position gives the same bytes however the stream is cut.
 */
#include "LineFormat.h"

#include <algorithm>
#include <cmath>

namespace kvsim {

LineFormat::LineFormat(uint32_t pixels) : pixels_(0) { set_pixels(pixels); }

void LineFormat::set_pixels(uint32_t pixels) {
    // At least one pixel, because reshape(), level() and fill() divide by the count.
    pixels_ = std::max<uint32_t>(pixels, 1);
    reshape();
}

void LineFormat::set_light(Light light, const SceneConfig& scene) {
    light_ = light;
    scene_ = scene;
    reshape();
}

void LineFormat::reshape() {
    if (light_ == Light::lamp || light_ == Light::continuum) {
        shape_ = light_ == Light::lamp ? OpticalScene::lamp(scene_, pixels_) : OpticalScene::continuum(scene_, pixels_);
        const auto t = OpticalScene::transmission(scene_, pixels_);
        for (uint32_t p = 0; p < pixels_; ++p) shape_[p] *= t[p];
        refresh();
        return;
    }
    shape_.resize(pixels_);
    auto peak = [](double x, double at, double width) {
        const double d = (x - at) / width;
        return std::exp(-d * d);
    };
    for (uint32_t p = 0; p < pixels_; ++p) {
        const double x = (p + 0.5) / pixels_;
        shape_[p] = 0.1 + 0.5 * peak(x, 0.45, 0.25) + 0.8 * peak(x, 0.35, 0.004) +
                    0.6 * peak(x, 0.62, 0.003) + 0.4 * peak(x, 0.80, 0.005);
    }
    refresh();
}

void LineFormat::refresh() {
    levels_.resize(pixels_);
    // 10 ms at gain 1 gives an exposure of 20000, so a built-in shape value of 0.5 with offset 256
    // becomes level 10256.
    const double exposure = (integration_us_ / 10000.0) * gain_ * 20000.0;
    const bool scene = light_ != Light::builtin;
    // 192 dark counts per second over 1 s give a dark level of 192 and a noise scale of sqrt(1 +
    // 3) = 2. A closed shutter removes the light below but leaves this part and the offset.
    const double dark = scene ? scene_.dark_counts_per_second * integration_us_ / 1e6 : 0.0;
    noise_scale_ = std::sqrt(1.0 + dark / 64.0);
    for (uint32_t p = 0; p < pixels_; ++p) {
        const double light = scene_.shutter_closed ? 0.0 : shape_[p];
        const double signal = scene ? OpticalScene::response(scene_, light * exposure) : light * exposure;
        levels_[p] = uint16_t(std::clamp(offset_ + dark + signal, 0.0, 65535.0));
    }
}

uint16_t LineFormat::level(uint32_t pixel) const { return levels_[pixel % pixels_]; }

int LineFormat::noise(uint64_t line, uint32_t pixel) {
    // SplitMix64's finaliser: neighbouring pixels and lines get independent noise (a bare
    // multiplication would make it a smooth ramp along the line).
    uint64_t x = (line << 20) ^ pixel;
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Six bits of the mixed value give 0..63, moved down to -32..31.
    return int((x >> 40) & 63) - 32;
}

uint16_t LineFormat::sample(uint64_t line, uint32_t pixel) const {
    const int n = noise_scale_ == 1.0 ? noise(line, pixel) : int(std::lround(noise(line, pixel) * noise_scale_));
    return uint16_t(std::clamp(int(level(pixel)) + n, 0, 65535));
}

void LineFormat::fill(uint8_t* dst, uint64_t pos, size_t length) const {
    const uint64_t linebytes = line_bytes();
    for (size_t i = 0; i < length;) {
        const uint64_t at = pos + i;
        const uint64_t line = at / linebytes;
        const uint32_t pixel = uint32_t((at % linebytes) / 2);
        const uint16_t s = sample(line, pixel);
        // A start on an odd position sends just the high byte: position 3 is the second byte of
        // pixel 1, and the loop goes on with pixel 2 at position 4. A range that ends after a low
        // byte leaves the high byte to the next call.
        if (at % 2 == 0) {
            dst[i++] = uint8_t(s);
            if (i < length) dst[i++] = uint8_t(s >> 8);
        } else {
            dst[i++] = uint8_t(s >> 8);
        }
    }
}

}  // namespace kvsim
