// The line data format of the virtual camera (pattern "spectrum").
//
// The stream is a sequence of lines; a line is `pixels` samples, each an unsigned 16-bit
// little-endian number, pixel 0 first. A sample is
//     offset + shape(x) * (integration time / 10 ms) * gain * 20000 + noise
// cut to 0..65535, where shape(x) (0.1 .. about 1.3) is a smooth continuum with three
// emission lines at 35 %, 62 % and 80 % of the line, and noise is uniform in -32..31,
// a fixed function of (line number, pixel). Bulk transfers cut the stream anywhere: a
// transfer need not start or end on a line or sample boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "OpticalScene.h"

namespace kvsim {

class LineFormat {
public:
    explicit LineFormat(uint32_t pixels = 2048);

    void set_pixels(uint32_t pixels);
    void set_integration_time(uint32_t microseconds) { integration_us_ = microseconds; refresh(); }
    void set_gain(double factor) { gain_ = factor; refresh(); }
    void set_offset(int32_t counts) { offset_ = counts; refresh(); }
    // The light: the built-in spectrum shape (false) or the scene's lamp or continuum.
    enum class Light { builtin, lamp, continuum };
    void set_light(Light light, const SceneConfig& scene);
    const SceneConfig& scene() const { return scene_; }
    void set_shutter_closed(bool closed) { scene_.shutter_closed = closed; refresh(); }

    uint32_t pixels() const { return pixels_; }
    size_t line_bytes() const { return size_t(pixels_) * 2; }

    // The sample without noise, and with the noise of line `line`.
    uint16_t level(uint32_t pixel) const;
    uint16_t sample(uint64_t line, uint32_t pixel) const;
    // The stream's bytes from stream position pos.
    void fill(uint8_t* dst, uint64_t pos, size_t length) const;

private:
    static int noise(uint64_t line, uint32_t pixel);
    void reshape();
    void refresh();

    uint32_t pixels_;
    std::vector<double> shape_;
    std::vector<uint16_t> levels_;  // level() of every pixel
    uint32_t integration_us_ = 10000;
    double gain_ = 1.0;
    int32_t offset_ = 256;
    Light light_ = Light::builtin;
    SceneConfig scene_;
    double noise_scale_ = 1.0;
};

}  // namespace kvsim
