// Profile plot: the mean of all captured lines against the pixel index, drawn with PLplot's
// cairo devices as PNG, SVG or PDF after the file name's extension. PLplot draws into
// memory; the plot is then written into the file, so that a failed write is seen.
#include "outputs/profile_output.h"

#include "camera/errors.h"
#include "outputs/target_file.h"

#include <plplot.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

namespace kelvane_tool {
namespace {

// One row per plot format; extension is lower case because find_profile_format() lowers the path's
// before it compares.
struct ProfileFormat {
    const char* extension;
    const char* device;
    const char* name;
};

constexpr ProfileFormat kProfileFormats[] = {
    {"png", "pngcairo", "PNG"},
    {"svg", "svgcairo", "SVG"},
    {"pdf", "pdfcairo", "PDF"},
};

// Looks at the text after the last dot: "run.PNG" gives "png" and matches, while "out.d/plot"
// gives "d/plot" and, like a name with no dot, matches no row and returns null.
const ProfileFormat* find_profile_format(const std::string& path)
{
    const auto dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    // std::tolower needs a value in unsigned char's range; a plain char could be negative for a
    // non-ASCII byte.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& format : kProfileFormats)
        if (ext == format.extension)
            return &format;
    return nullptr;
}

// Whether PLplot has the named output device (plgDevs fills at most count entries).
bool device_available(const char* name)
{
    // count goes in as the arrays' capacity and comes back as the number of devices filled in,
    // which bounds the search below.
    int count = 128;
    std::vector<const char*> menus(static_cast<std::size_t>(count)), devices(static_cast<std::size_t>(count));
    const char** m = menus.data();
    const char** d = devices.data();
    plgDevs(&m, &d, &count);
    return std::any_of(devices.begin(), devices.begin() + count,
                       [name](const char* device) { return device != nullptr && std::strcmp(device, name) == 0; });
}

// Keeps one running sum per pixel instead of the lines, so memory does not grow with the capture;
// the file gets its content only in complete().
class ProfileOutput : public Output {
public:
    ProfileOutput(const std::string& path, int pixels)
        : Output(path, "profile"), format_(profile_format(path)), file_(path), sums_(static_cast<std::size_t>(pixels), 0.0)
    {
        // Checked at construction, before begin() touches the file, so that a missing driver does
        // not surface after the capture.
        if (!device_available(format_.device))
            throw Failure("PLplot has no \"" + std::string(format_.device) +
                          "\" device for the profile plot (install plplot-driver-cairo)");
    }

    void begin() override { file_.begin(); }
    void cancel() override { file_.cancel(); }

protected:
    void line(const std::uint16_t* samples) override
    {
        // Sums of 16-bit samples stay exact in a double up to 2^53, which is about 2^37 lines.
        for (std::size_t i = 0; i < sums_.size(); ++i)
            sums_[i] += samples[i];
        ++lines_;
    }

    bool needs_lines() const override { return true; }
    // A plot is whole or useless: without a line, or after a failure, its file goes.
    void discard() override { file_.remove(); }
    void abandon() override { file_.remove(); }

    std::string complete() override
    {
        std::vector<PLFLT> x(sums_.size()), mean(sums_.size());
        std::iota(x.begin(), x.end(), 0.0);
        // Needs at least one line, since it divides by lines_; needs_lines() states that condition
        // to the base class.
        std::transform(sums_.begin(), sums_.end(), mean.begin(),
                       [this](double sum) { return sum / static_cast<double>(lines_); });
        const std::string plot = draw(x, mean);
        if (plot.empty())
            throw Failure("drawing the profile plot " + path() + " failed: PLplot produced no output");
        file_.write(plot.data(), plot.size());
        add_written(plot.size());
        file_.close();
        return "profile " + std::string(format_.name) + ", mean of " + std::to_string(lines_) + " lines";
    }

private:
    static const ProfileFormat& profile_format(const std::string& path)
    {
        const ProfileFormat* format = find_profile_format(path);
        if (format == nullptr)
            throw UsageError(profile_name_error(path));
        return *format;
    }

    // The plot as the device's bytes. PLplot closes the memory stream in plend().
    std::string draw(const std::vector<PLFLT>& x, const std::vector<PLFLT>& mean) const
    {
        const auto [lo, hi] = std::minmax_element(mean.begin(), mean.end());
        // Means from 1000 to 3000 get a margin of 100, so the axis runs from 900 to 3100. A flat
        // profile at 500 gets 1, because PLplot cannot draw a window of zero height.
        const double margin = std::max((*hi - *lo) * 0.05, 1.0);
        const std::string title = "Mean line profile (" + std::to_string(lines_) + " lines)";

        char* data = nullptr;
        std::size_t size = 0;
        std::FILE* memory = ::open_memstream(&data, &size);
        if (memory == nullptr)
            throw Failure("drawing the profile plot " + path() + " failed: " + std::strerror(errno));
        // Device, stream, geometry and background have to be set before plinit(), which opens the
        // device with them.
        plsdev(format_.device);
        plsfile(memory);
        plsetopt("geometry", "1000x600");
        plscolbg(255, 255, 255);
        plinit();
        plscol0(1, 0, 0, 0);
        plscol0(2, 0, 90, 200);
        plcol0(1);
        // Drawn in colour 1, black on white. With a single pixel x.back() is 0, so the maximum
        // with 1.0 keeps the axis from having zero width.
        plenv(0.0, std::max(1.0, x.back()), *lo - margin, *hi + margin, 0, 0);
        pllab("pixel index", "mean sample value", title.c_str());
        plcol0(2);
        plline(static_cast<PLINT>(x.size()), x.data(), mean.data());
        plend();
        // data and size are read only after plend() has closed the stream, when they cover the
        // whole plot; the buffer belongs to the caller, who frees it.
        std::string plot(data != nullptr ? data : "", data != nullptr ? size : 0);
        std::free(data);
        return plot;
    }

    const ProfileFormat& format_;
    TargetFile file_;
    std::vector<double> sums_;
    unsigned long long lines_ = 0;
};

} // namespace

std::string profile_name_error(const std::string& path)
{
    return "capture: --profile \"" + path + "\": the plot's format follows the extension: .png, .svg or .pdf";
}

void check_profile_name(const std::string& path)
{
    if (find_profile_format(path) == nullptr)
        throw UsageError(profile_name_error(path));
}

std::unique_ptr<Output> make_profile_output(const std::string& path, const OutputOptions& options)
{
    return std::make_unique<ProfileOutput>(path, options.pixels);
}

} // namespace kelvane_tool
