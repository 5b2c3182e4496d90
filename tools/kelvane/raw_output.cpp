// Raw output: the bytes exactly as the camera sent them, with a JSON sidecar.
#include "outputs.h"
#include "sidecar.h"

#include <cstdio>

namespace kelvane_tool {
namespace {

class RawOutput : public Output {
public:
    RawOutput(const std::string& path, int pixels) : Output(path), file_(open_file(path, "wb")), sidecar_(path), pixels_(pixels) {}

    void describe(const nlohmann::ordered_json& metadata) override { sidecar_.describe(metadata); }

    void bytes(const std::uint8_t* data, std::size_t count) override
    {
        std::fwrite(data, 1, count, file_.get());
        written_ += count;
    }

    std::string finish() override
    {
        close_file(file_, path());
        sidecar_.write({{"format", "raw"},
                        {"sample_type", "uint16 little-endian"},
                        {"pixels", pixels_},
                        {"lines", written_ / (2 * static_cast<unsigned>(pixels_))},
                        {"bytes", written_}});
        return "raw, " + std::to_string(written_) + " bytes";
    }

private:
    File file_;
    Sidecar sidecar_;
    int pixels_;
    unsigned long long written_ = 0;
};

} // namespace

std::unique_ptr<Output> make_raw_output(const std::string& path, int pixels)
{
    return std::make_unique<RawOutput>(path, pixels);
}

} // namespace kelvane_tool
