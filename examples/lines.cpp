// libkelvane from C++: open a camera (by serial number if one is given), read a number of
// lines of 16-bit samples and print each line's smallest, mean and largest sample.
//
// Usage: lines PIXELS [LINES [SERIAL]]
#include <kelvane.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kTimeoutMs = 1000;

struct CameraError : std::runtime_error {
    CameraError(const std::string& what, int code)
        : std::runtime_error(what + ": " + ls_geterrorstring(code) + " (" + std::to_string(code) + ")")
    {
    }
};

// The library's one camera, open while this object lives.
class Camera {
public:
    explicit Camera(const std::string& serial)
    {
        ls_enumdevices();
        const int rc = serial.empty() ? ls_opendevicebyindex(0) : ls_opendevicebyserial(serial.c_str());
        if (rc != 0)
            throw CameraError("opening the camera", rc);
    }
    ~Camera() { ls_closedevice(); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Fills buffer completely; false when no data came for five seconds.
    bool read(std::uint8_t* buffer, std::size_t size)
    {
        std::size_t got = 0;
        for (int idle = 0; got < size && idle < 50;) {
            if (ls_waitforpipe(100) <= 0) {
                ++idle;
                continue;
            }
            idle = 0;
            got += static_cast<std::size_t>(ls_getpipe(buffer + got, static_cast<int>(size - got)));
        }
        return got == size;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PIXELS [LINES [SERIAL]]\n", argv[0]);
        return 2;
    }
    const int pixels = std::stoi(argv[1]);
    const int lines = argc > 2 ? std::stoi(argv[2]) : 10;
    const std::string serial = argc > 3 ? argv[3] : "";
    try {
        Camera camera(serial);
        std::vector<std::uint8_t> raw(2 * static_cast<std::size_t>(pixels));
        std::vector<std::uint16_t> line(static_cast<std::size_t>(pixels));
        for (int n = 0; n < lines; ++n) {
            if (!camera.read(raw.data(), raw.size())) {
                std::fprintf(stderr, "lines: no data from the camera\n");
                return 1;
            }
            for (std::size_t i = 0; i < line.size(); ++i)  // 16-bit little-endian samples
                line[i] = static_cast<std::uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
            const auto [lo, hi] = std::minmax_element(line.begin(), line.end());
            const double mean = std::accumulate(line.begin(), line.end(), 0.0) / pixels;
            std::printf("line %d: min %u, mean %.1f, max %u\n", n, *lo, mean, *hi);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lines: %s\n", e.what());
        return 1;
    }
    return 0;
}
