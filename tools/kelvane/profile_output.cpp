// Profile plot: the mean of all captured lines against the pixel index, drawn with PLplot's
// cairo PNG device.
#include "errors.h"
#include "outputs.h"

#include <plplot.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace kelvane_tool {
namespace {

constexpr const char* kDevice = "pngcairo";

// Whether PLplot has the named output device (plgDevs fills at most count entries).
bool device_available(const char* name)
{
    // Goes in as the room in both arrays and comes back as the number of devices listed, which
    // bounds the search below.
    int count = 128;
    std::vector<const char*> menus(static_cast<std::size_t>(count)), devices(static_cast<std::size_t>(count));
    const char** m = menus.data();
    const char** d = devices.data();
    plgDevs(&m, &d, &count);
    return std::any_of(devices.begin(), devices.begin() + count,
                       [name](const char* device) { return device != nullptr && std::strcmp(device, name) == 0; });
}

class ProfileOutput : public Output {
public:
    ProfileOutput(const std::string& path, int pixels)
        : Output(path), sums_(static_cast<std::size_t>(pixels), 0.0)
    {
        // Checked on construction, so a missing driver is reported before any line is summed
        // rather than at the first plot() call.
        if (!device_available(kDevice))
            throw Failure("PLplot has no \"" + std::string(kDevice) +
                          "\" device for the profile plot (install plplot-driver-cairo)");
        File probe = open_file(path, "wb");  // fail now rather than after the capture
        close_file(probe, path);
    }

    void line(const std::uint16_t* samples) override
    {
        // Sums of 16-bit samples stay exact in a double up to 2^53, which is more than 10^11 lines
        // at full scale.
        for (std::size_t i = 0; i < sums_.size(); ++i)
            sums_[i] += samples[i];
        ++lines_;
    }

    std::string finish() override
    {
        // Without a line the mean would divide by zero, so the empty file left by the
        // constructor's probe is removed instead.
        if (lines_ == 0) {
            std::remove(path().c_str());
            return "not written: no complete line arrived";
        }
        std::vector<PLFLT> x(sums_.size()), mean(sums_.size());
        std::iota(x.begin(), x.end(), 0.0);
        std::transform(sums_.begin(), sums_.end(), mean.begin(),
                       [this](double sum) { return sum / static_cast<double>(lines_); });
        plot(x, mean);
        return "profile PNG, mean of " + std::to_string(lines_) + " lines";
    }

private:
    void plot(const std::vector<PLFLT>& x, const std::vector<PLFLT>& mean) const
    {
        const auto [lo, hi] = std::minmax_element(mean.begin(), mean.end());
        // Leaves 5 % of the span free above and below, but at least 1: a span of 2000 gets 100,
        // and a flat profile at 500 is drawn from 499 to 501 instead of on an axis of no height.
        const double margin = std::max((*hi - *lo) * 0.05, 1.0);
        const std::string title = "Mean line profile (" + std::to_string(lines_) + " lines)";

        // Device, file name, geometry and background must be set before plinit(), which opens the
        // device with them. Colour 1 (black) then draws the frame and labels, colour 2 (blue) the
        // curve.
        plsdev(kDevice);
        plsfnam(path().c_str());
        plsetopt("geometry", "1000x600");
        plscolbg(255, 255, 255);
        plinit();
        plscol0(1, 0, 0, 0);
        plscol0(2, 0, 90, 200);
        plcol0(1);
        // A single pixel has 0 as its last index; the lower bound of 1 keeps the x axis from
        // having no width.
        plenv(0.0, std::max(1.0, x.back()), *lo - margin, *hi + margin, 0, 0);
        pllab("pixel index", "mean sample value", title.c_str());
        plcol0(2);
        plline(static_cast<PLINT>(x.size()), x.data(), mean.data());
        plend();
    }

    std::vector<double> sums_;
    unsigned long long lines_ = 0;
};

} // namespace

std::unique_ptr<Output> make_profile_output(const std::string& path, int pixels)
{
    return std::make_unique<ProfileOutput>(path, pixels);
}

} // namespace kelvane_tool
