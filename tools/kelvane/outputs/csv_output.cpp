// CSV output: a header row naming the pixels, then one line of the camera per row, the
// samples in decimal, comma-separated; with a JSON sidecar.
#include "outputs/csv_output.h"

#include "outputs/sidecar.h"
#include "outputs/target_file.h"

#include <charconv>
#include <vector>

namespace kelvane_tool {
namespace {

class CsvOutput : public Output {
public:
    // A sample takes at most 5 digits (65535) and a separator, so two pixels need at most 12
    // characters, "65535,65535" and the newline, and get 2 * 6 + 1 = 13.
    CsvOutput(const std::string& path, int pixels)
        : Output(path, "csv"), file_(path), sidecar_(path), pixels_(pixels),
          row_(static_cast<std::size_t>(pixels) * 6 + 1)
    {
    }

    void cancel() override { file_.cancel(); }

    void begin() override
    {
        file_.begin();
        std::string header;
        // Only the first name goes without a leading comma: three pixels give
        // pixel_0,pixel_1,pixel_2.
        for (int i = 0; i < pixels_; ++i)
            header += (i == 0 ? "pixel_" : ",pixel_") + std::to_string(i);
        header += '\n';
        file_.write(header.data(), header.size());
        add_written(header.size());
    }

protected:
    void describe(const nlohmann::ordered_json& metadata) override { sidecar_.describe(metadata); }

    // Formats the whole row in row_, which is reused from line to line, and hands it to the file
    // in one write; samples must hold pixels_ values.
    void line(const std::uint16_t* samples) override
    {
        char* p = row_.data();
        char* const end = row_.data() + row_.size();
        for (int i = 0; i < pixels_; ++i) {
            if (i > 0)
                *p++ = ',';
            // to_chars adds no terminating zero and returns the end of the digits, which is where
            // the next separator goes.
            p = std::to_chars(p, end, samples[i]).ptr;
        }
        *p++ = '\n';
        const auto size = static_cast<std::size_t>(p - row_.data());
        file_.write(row_.data(), size);
        add_written(size);
        ++rows_;
    }

    std::string complete() override
    {
        // The file is closed before the sidecar is written, so a close that throws leaves that
        // step undone; rows_ does not count the header.
        file_.close();
        sidecar_.write({{"format", "csv"}, {"header_rows", 1}, {"pixels", pixels_}, {"lines", rows_}});
        return "CSV, " + std::to_string(rows_) + " rows of " + std::to_string(pixels_) + " values";
    }

    void abandon() override { file_.abandon(); }

private:
    TargetFile file_;
    Sidecar sidecar_;
    int pixels_;
    std::vector<char> row_;  // room for 5 digits and a separator per sample, and the newline
    unsigned long long rows_ = 0;
};

} // namespace

std::unique_ptr<Output> make_csv_output(const std::string& path, const OutputOptions& options)
{
    return std::make_unique<CsvOutput>(path, options.pixels);
}

} // namespace kelvane_tool
