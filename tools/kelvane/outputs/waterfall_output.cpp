// Waterfall image: one image row per captured line, one column per pixel. At 8 bits the
// 16-bit samples are scaled linearly from the capture's smallest to its largest sample onto
// 0..255, for looking; at 16 bits the image holds the sample values themselves.
// The lines are kept in an unlinked temporary file beside the image until the capture
// ends, so memory use does not grow with the capture's length, and a full disk shows while
// the capture runs.
#include "outputs/waterfall_output.h"

#include "camera/errors.h"
#include "outputs/png_writer.h"
#include "outputs/target_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace kelvane_tool {
namespace {

// An unlinked temporary file in the directory of path (or the system's for "-").
File open_store(const std::string& path)
{
    if (path == "-") {
        std::FILE* f = std::tmpfile();
        if (f == nullptr)
            throw Failure(std::string("cannot create a temporary file for the waterfall image: ") + std::strerror(errno));
        return File(f);
    }
    const auto slash = path.rfind('/');
    std::string name = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".kelvane-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw Failure("cannot create a temporary file beside " + path + ": " + std::strerror(errno));
    ::unlink(name.c_str());
    std::FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        const int error = errno;
        ::close(fd);
        throw Failure("cannot create a temporary file beside " + path + ": " + std::strerror(error));
    }
    return File(f);
}

class WaterfallOutput : public Output {
public:
    WaterfallOutput(const std::string& path, const OutputOptions& options)
        : Output(path, "png"), file_(path), store_(open_store(path)), pixels_(options.pixels),
          depth_(options.png_depth), samples_(static_cast<std::size_t>(options.pixels))
    {
    }

    void begin() override { file_.begin(); }
    void cancel() override { file_.cancel(); }

protected:
    void line(const std::uint16_t* samples) override
    {
        if (lines_ == kPngMaxDimension)
            throw Failure("the waterfall image " + path() + " is full: a PNG holds at most " +
                          std::to_string(kPngMaxDimension) + " lines");
        const auto [lo, hi] = std::minmax_element(samples, samples + pixels_);
        low_ = std::min(low_, *lo);
        high_ = std::max(high_, *hi);
        errno = 0;
        if (std::fwrite(samples, sizeof *samples, samples_.size(), store_.get()) != samples_.size())
            throw Failure(store_failure(errno));
        ++lines_;
    }

    bool needs_lines() const override { return true; }

    // An image is whole or useless: without a line, or after a failure, its file goes.
    void discard() override
    {
        store_.reset();
        file_.remove();
    }

    void abandon() override { discard(); }

    std::string complete() override
    {
        errno = 0;
        if (std::fflush(store_.get()) != 0 || std::ferror(store_.get()) || std::fseek(store_.get(), 0, SEEK_SET) != 0)
            throw Failure(store_failure(errno));
        std::vector<std::uint8_t> row(samples_.size() * static_cast<std::size_t>(depth_ / 8));
        const PngImage image{static_cast<std::uint32_t>(pixels_), static_cast<std::uint32_t>(lines_), depth_};
        const std::string error = write_gray_png(file_.get(), image, row.data(), &next_row, this);
        if (!error.empty())
            throw Failure("writing " + path() + " failed: " + error);
        if (!store_error_.empty())
            throw Failure(store_error_);
        file_.close();
        const std::string size = std::to_string(pixels_) + " x " + std::to_string(lines_);
        if (depth_ == 16)
            return "waterfall PNG, 16-bit, " + size + ", the sample values (" + std::to_string(low_) + " to " +
                   std::to_string(high_) + ")";
        return "waterfall PNG, " + size + ", samples " + std::to_string(low_) + " to " + std::to_string(high_) +
               " shown black to white";
    }

private:
    std::string store_failure(int error_number) const
    {
        return "the temporary file of the waterfall image " + path() + " failed: " +
               std::strerror(error_number != 0 ? error_number : EIO);
    }

    static void next_row(void* context, std::uint32_t, std::uint8_t* row)
    {
        auto* self = static_cast<WaterfallOutput*>(context);
        auto& samples = self->samples_;
        errno = 0;
        if (std::fread(samples.data(), sizeof samples[0], samples.size(), self->store_.get()) != samples.size()) {
            if (self->store_error_.empty())
                self->store_error_ = self->store_failure(errno);
            std::fill(samples.begin(), samples.end(), self->low_);
        }
        if (self->depth_ == 16) {
            for (std::size_t i = 0; i < samples.size(); ++i) {
                row[2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
                row[2 * i + 1] = static_cast<std::uint8_t>(samples[i] & 0xFF);
            }
            return;
        }
        const double span = self->high_ > self->low_ ? self->high_ - self->low_ : 1.0;
        for (std::size_t i = 0; i < samples.size(); ++i)
            row[i] = static_cast<std::uint8_t>((samples[i] - self->low_) * 255.0 / span + 0.5);
    }

    TargetFile file_;
    File store_;
    int pixels_;
    int depth_;
    std::vector<std::uint16_t> samples_;
    std::uint64_t lines_ = 0;
    std::uint16_t low_ = 0xFFFF;
    std::uint16_t high_ = 0;
    std::string store_error_;  // a failed read of the store while the image is written
};

} // namespace

std::unique_ptr<Output> make_waterfall_output(const std::string& path, const OutputOptions& options)
{
    return std::make_unique<WaterfallOutput>(path, options);
}

} // namespace kelvane_tool
