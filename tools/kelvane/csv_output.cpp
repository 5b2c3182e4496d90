// CSV output: a header row naming the pixels, then one line of the camera per row, the
// samples in decimal, comma-separated; with a JSON sidecar.
#include "outputs.h"
#include "sidecar.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace kelvane_tool {
namespace {

class CsvOutput : public Output {
public:
    CsvOutput(const std::string& path, int pixels)
        : Output(path), file_(open_file(path, "w")), sidecar_(path), pixels_(pixels),
          row_(static_cast<std::size_t>(pixels) * 6 + 1)
    {
        for (int i = 0; i < pixels_; ++i)
            std::fprintf(file_.get(), i == 0 ? "pixel_%d" : ",pixel_%d", i);
        std::fputc('\n', file_.get());
    }

    void describe(const nlohmann::ordered_json& metadata) override { sidecar_.describe(metadata); }

    void line(const std::uint16_t* samples) override
    {
        char* p = row_.data();
        char* const end = row_.data() + row_.size();
        for (int i = 0; i < pixels_; ++i) {
            if (i > 0)
                *p++ = ',';
            p = std::to_chars(p, end, samples[i]).ptr;
        }
        *p++ = '\n';
        std::fwrite(row_.data(), 1, static_cast<std::size_t>(p - row_.data()), file_.get());
        ++rows_;
    }

    std::string finish() override
    {
        close_file(file_, path());
        sidecar_.write({{"format", "csv"}, {"header_rows", 1}, {"pixels", pixels_}, {"lines", rows_}});
        return "CSV, " + std::to_string(rows_) + " rows of " + std::to_string(pixels_) + " values";
    }

private:
    File file_;
    Sidecar sidecar_;
    int pixels_;
    std::vector<char> row_;  // room for 5 digits and a separator per sample, and the newline
    unsigned long long rows_ = 0;
};

} // namespace

std::unique_ptr<Output> make_csv_output(const std::string& path, int pixels)
{
    return std::make_unique<CsvOutput>(path, pixels);
}

} // namespace kelvane_tool
