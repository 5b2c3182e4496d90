/*
 * Stands between the capture and each format's hooks, so that an exception from one output does
 * not reach the others. The take_ methods pass data to a hook until one throws; fail() then sets
 * failed_, which makes later calls return at once. finish() turns that state into the result.
 */
#include "outputs/output.h"

#include "camera/errors.h"

#include <cstdio>

namespace kelvane_tool {

const char* state_name(OutputResult::State state)
{
    switch (state) {
    case OutputResult::State::written:
        return "written";
    case OutputResult::State::failed:
        return "failed";
    case OutputResult::State::not_written:
        return "not written";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// ---- Output ----

void Output::fail(const std::string& reason)
{
    failed_ = true;
    reason_ = reason;
    std::fprintf(stderr, "kelvane: %s; this output stops, the others go on\n", reason.c_str());
    abandon();
}

void Output::take_metadata(const nlohmann::ordered_json& metadata)
{
    if (failed_)
        return;
    try {
        describe(metadata);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void Output::take_bytes(const std::uint8_t* data, std::size_t count)
{
    if (failed_ || count == 0)
        return;
    try {
        bytes(data, count);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void Output::take_line(const std::uint16_t* samples)
{
    if (failed_)
        return;
    try {
        line(samples);
        // Counted after the hook returns, so a line whose write threw is not included.
        ++lines_;
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void Output::take_spectrum(const ProcessedSpectrum& processed)
{
    if (failed_)
        return;
    try {
        spectrum(processed);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

OutputResult Output::finish()
{
    OutputResult r;
    r.path = path_;
    r.format = format_;
    r.lines = lines_;
    // A failed output skips this branch and is reported as failed, even with no lines.
    if (!failed_ && needs_lines() && lines_ == 0) {
        discard();
        r.state = OutputResult::State::not_written;
        r.description = "no complete line arrived";
        return r;
    }
    if (!failed_) {
        try {
            r.description = complete();
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
    // Read after complete(), which may itself add bytes. failed_ is tested again below because
    // complete() may just have failed.
    r.bytes = written_;
    if (failed_) {
        r.state = OutputResult::State::failed;
        r.description = reason_;
    }
    return r;
}

} // namespace kelvane_tool
