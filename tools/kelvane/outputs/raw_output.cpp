// Raw output: the bytes exactly as the camera sent them, with a JSON sidecar.
#include "outputs/raw_output.h"

#include "outputs/sidecar.h"
#include "outputs/target_file.h"

namespace kelvane_tool {
namespace {

// Passes each chunk straight to the file and ignores line boundaries; pixels_ serves only the
// sidecar's layout entries, and the metadata waits in sidecar_ until complete().
class RawOutput : public Output {
public:
    RawOutput(const std::string& path, int pixels) : Output(path, "raw"), file_(path), sidecar_(path), pixels_(pixels)
    {
    }

    void begin() override { file_.begin(); }
    void cancel() override { file_.cancel(); }

protected:
    void describe(const nlohmann::ordered_json& metadata) override { sidecar_.describe(metadata); }

    void bytes(const std::uint8_t* data, std::size_t count) override
    {
        file_.write(data, count);
        add_written(count);
    }

    std::string complete() override
    {
        // The data file is closed before the sidecar is written, so the sidecar describes a
        // finished file.
        file_.close();
        // Two bytes per sample: 10000 bytes at 2048 pixels are 10000 / 4096 = 2 whole lines, while
        // bytes still counts the partial third.
        sidecar_.write({{"format", "raw"},
                        {"sample_type", "uint16 little-endian"},
                        {"pixels", pixels_},
                        {"lines", written() / (2 * static_cast<std::uint64_t>(pixels_))},
                        {"bytes", written()}});
        return "raw, " + std::to_string(written()) + " bytes";
    }

    void abandon() override { file_.abandon(); }

private:
    TargetFile file_;
    Sidecar sidecar_;
    int pixels_;
};

} // namespace

std::unique_ptr<Output> make_raw_output(const std::string& path, const OutputOptions& options)
{
    return std::make_unique<RawOutput>(path, options.pixels);
}

} // namespace kelvane_tool
