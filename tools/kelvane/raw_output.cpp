// Raw output: the bytes exactly as the camera sent them.
#include "outputs.h"

namespace kelvane_tool {
namespace {

class RawOutput : public Output {
public:
    explicit RawOutput(const std::string& path) : Output(path, "raw"), file_(path) {}

    void begin() override { file_.begin(); }

protected:
    void bytes(const std::uint8_t* data, std::size_t count) override
    {
        // Counted only after the write has returned, so a block that fails with an exception is
        // not in the total that complete() reports.
        file_.write(data, count);
        add_written(count);
    }

    std::string complete() override
    {
        file_.close();
        return "raw, " + std::to_string(written()) + " bytes";
    }

    // Closes the file but leaves it in place, so the bytes written before the failure are kept.
    void abandon() override { file_.abandon(); }

private:
    TargetFile file_;
};

} // namespace

std::unique_ptr<Output> make_raw_output(const std::string& path)
{
    return std::make_unique<RawOutput>(path);
}

} // namespace kelvane_tool
