// Raw output: the bytes exactly as the camera sent them.
#include "outputs.h"

#include <cstdio>

namespace kelvane_tool {
namespace {

class RawOutput : public Output {
public:
    explicit RawOutput(const std::string& path) : Output(path), file_(open_file(path, "wb")) {}

    void bytes(const std::uint8_t* data, std::size_t count) override
    {
        std::fwrite(data, 1, count, file_.get());
        written_ += count;
    }

    std::string finish() override
    {
        close_file(file_, path());
        return "raw, " + std::to_string(written_) + " bytes";
    }

private:
    File file_;
    unsigned long long written_ = 0;
};

} // namespace

std::unique_ptr<Output> make_raw_output(const std::string& path)
{
    return std::make_unique<RawOutput>(path);
}

} // namespace kelvane_tool
