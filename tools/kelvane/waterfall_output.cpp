// Waterfall image: one image row per captured line, one column per pixel, the 16-bit
// samples scaled linearly from the capture's smallest to its largest sample onto 0..255.
// The lines are kept in a temporary file until the capture ends, so memory use does not
// grow with the capture's length.
#include "errors.h"
#include "outputs.h"
#include "png_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kelvane_tool {
namespace {

// Works in two passes, because the scale is known only after the last line: line() stores raw
// samples and widens the range, then finish() rewinds the store and the PNG writer draws its rows
// through next_row().
class WaterfallOutput : public Output {
public:
    WaterfallOutput(const std::string& path, int pixels)
        : Output(path), file_(open_file(path, "wb")), pixels_(pixels), samples_(static_cast<std::size_t>(pixels))
    {
        // The system deletes this file by itself when it is closed.
        std::FILE* store = std::tmpfile();
        if (store == nullptr)
            throw Failure(std::string("cannot create a temporary file for the waterfall image: ") + std::strerror(errno));
        store_.reset(store);
    }

    void line(const std::uint16_t* samples) override
    {
        const auto [lo, hi] = std::minmax_element(samples, samples + pixels_);
        // low_ starts at the highest value and high_ at the lowest, so the first line sets both.
        low_ = std::min(low_, *lo);
        high_ = std::max(high_, *hi);
        // A failed write is not noticed here; it leaves the stream's error flag set, which
        // finish() tests.
        std::fwrite(samples, sizeof *samples, static_cast<std::size_t>(pixels_), store_.get());
        ++lines_;
    }

    std::string finish() override
    {
        // Without a line there is no range and no image height, so the file opened by the
        // constructor is removed.
        if (lines_ == 0) {
            close_file(file_, path());
            std::remove(path().c_str());
            return "not written: no complete line arrived";
        }
        // The flush brings out write errors still hidden in the buffer, and the seek is required
        // before a stream can change from writing to reading.
        if (std::fflush(store_.get()) != 0 || std::ferror(store_.get()) || std::fseek(store_.get(), 0, SEEK_SET) != 0)
            throw Failure("the temporary file of the waterfall image failed: " + std::string(std::strerror(errno)));
        std::vector<std::uint8_t> row(static_cast<std::size_t>(pixels_));
        const std::string error = write_gray_png(file_.get(), static_cast<std::uint32_t>(pixels_),
                                                 static_cast<std::uint32_t>(lines_), row.data(), &next_row, this);
        if (!error.empty())
            throw Failure("writing " + path() + " failed: " + error);
        close_file(file_, path());
        return "waterfall PNG, " + std::to_string(pixels_) + " x " + std::to_string(lines_) + ", samples " +
               std::to_string(low_) + " to " + std::to_string(high_) + " shown black to white";
    }

private:
    // The row number is ignored: rows come from the store's current position, so they must be
    // asked for once each, from the top down.
    static void next_row(void* context, std::uint32_t, std::uint8_t* row)
    {
        auto* self = static_cast<WaterfallOutput*>(context);
        auto& samples = self->samples_;
        // After a short read the whole row becomes low_, which is drawn black, instead of keeping
        // samples of the row before.
        if (std::fread(samples.data(), sizeof samples[0], samples.size(), self->store_.get()) != samples.size())
            std::fill(samples.begin(), samples.end(), self->low_);
        // A capture with one single value has no span; 1.0 avoids dividing by zero and gives
        // black.
        const double span = self->high_ > self->low_ ? self->high_ - self->low_ : 1.0;
        // Adding 0.5 rounds to nearest: with a range of 100 to 300, sample 200 gives 127.5 and
        // becomes 128, and 300 becomes 255.
        for (std::size_t i = 0; i < samples.size(); ++i)
            row[i] = static_cast<std::uint8_t>((samples[i] - self->low_) * 255.0 / span + 0.5);
    }

    File file_;
    File store_;
    int pixels_;
    std::vector<std::uint16_t> samples_;
    unsigned long long lines_ = 0;
    std::uint16_t low_ = 0xFFFF;
    std::uint16_t high_ = 0;
};

} // namespace

std::unique_ptr<Output> make_waterfall_output(const std::string& path, int pixels)
{
    return std::make_unique<WaterfallOutput>(path, pixels);
}

} // namespace kelvane_tool
