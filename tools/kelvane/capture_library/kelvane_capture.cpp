// The C face of libkelvane-capture (include/kelvane_capture.h): one HDF5 output of the tool
// and the line assembler in front of it, as a capture's output set feeds them.
#include "kelvane_capture.h"

#include "camera/errors.h"
#include "camera/line_assembler.h"
#include "outputs/hdf5_output.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <new>
#include <string>

using namespace kelvane_tool;

// The object behind the C handle. It owns the output and the assembler, and both carry state from
// one call to the next.
struct kcap_recording {
    kcap_recording(std::unique_ptr<Output> out, int pixels) : output(std::move(out)), lines(pixels) {}

    std::unique_ptr<Output> output;
    LineAssembler lines;
    std::string failure;  // why the output stopped taking data, once it did
};

namespace {

thread_local std::string last_error;

int fail(int code, const std::string& why)
{
    last_error = why;
    return code;
}

// Runs `work`, turning every exception into a result code and its reason.
template <typename Work>
int guarded(Work&& work)
{
    // No exception may reach a C caller. The JSON and bad_alloc handlers stand before
    // std::exception because both types derive from it and would otherwise end there with its code
    // and text.
    try {
        // Cleared first, so a call that succeeds leaves an empty reason.
        last_error.clear();
        return work();
    } catch (const nlohmann::json::exception& e) {
        return fail(KCAP_ERR_ARGUMENT, std::string("the metadata is no JSON object: ") + e.what());
    } catch (const UsageError& e) {
        return fail(KCAP_ERR_ARGUMENT, e.what());
    } catch (const std::bad_alloc&) {
        return fail(KCAP_ERR_FILE, "out of memory");
    } catch (const std::exception& e) {
        return fail(KCAP_ERR_FILE, e.what());
    } catch (...) {
        return fail(KCAP_ERR_FILE, "unknown failure");
    }
}

// The output failed at the last step: its reason, kept for every later call.
int output_failed(kcap_recording& r)
{
    // The output is finished for its description only the first time; later calls repeat the
    // stored text.
    if (r.failure.empty())
        r.failure = r.output->finish().description;
    return fail(KCAP_ERR_FILE, r.failure);
}

} // namespace

extern "C" {

int kcap_version(void)
{
    return 1 * 256 + 0;
}

const char* kcap_last_error(void)
{
    // Points into last_error, which the thread's next guarded call clears.
    return last_error.c_str();
}

int kcap_open(const char* path, int pixels, const char* metadata_json, kcap_recording** recording)
{
    return guarded([&] {
        if (recording == nullptr || path == nullptr || metadata_json == nullptr)
            return fail(KCAP_ERR_ARGUMENT, "path, metadata and recording must be given");
        *recording = nullptr;
        if (pixels < 1)
            return fail(KCAP_ERR_ARGUMENT, "pixels must be 1 or more, not " + std::to_string(pixels));
        const auto metadata = nlohmann::ordered_json::parse(metadata_json);
        // The parser accepts any JSON value, such as 3 or [1], so the type needs its own test.
        // Broken syntax throws instead and is turned into an argument error by guarded.
        if (!metadata.is_object())
            return fail(KCAP_ERR_ARGUMENT, "the metadata must be a JSON object of sections");
        OutputOptions options;
        options.pixels = pixels;
        auto r = std::make_unique<kcap_recording>(make_hdf5_output(path, options), pixels);
        try {
            // When begin() throws, the output is cancelled before the exception goes on to
            // guarded, which makes the result code.
            r->output->begin();
        } catch (...) {
            r->output->cancel();
            throw;
        }
        r->output->take_metadata(metadata);
        // A failure to take the metadata is read from failed(). The reason is fetched before the
        // output is cancelled.
        if (r->output->failed()) {
            const int code = output_failed(*r);
            r->output->cancel();
            return code;
        }
        *recording = r.release();
        return KCAP_OK;
    });
}

int kcap_write(kcap_recording* recording, const uint8_t* data, size_t count, double host_time)
{
    return guarded([&] {
        if (recording == nullptr || (data == nullptr && count > 0))
            return fail(KCAP_ERR_ARGUMENT, "recording and data must be given");
        Output& out = *recording->output;
        // Asked before and after the data: a failed output takes nothing more, and a failure
        // during this call is reported by this call.
        if (!out.failed()) {
            // The time goes in ahead of the bytes and lines it belongs to.
            out.read_at(host_time);
            out.take_bytes(data, count);
            recording->lines.feed(data, count, [&out](const std::uint16_t* samples) { out.take_line(samples); });
        }
        return out.failed() ? output_failed(*recording) : KCAP_OK;
    });
}

int kcap_close(kcap_recording* recording, const char* end_reason, uint64_t* lines)
{
    // Takes ownership before anything can fail, so each way out frees the recording, an exception
    // in finish() included.
    const std::unique_ptr<kcap_recording> r(recording);
    return guarded([&] {
        if (!r)
            return fail(KCAP_ERR_ARGUMENT, "no recording given");
        // Set first, so the caller finds a defined count when the output had failed earlier.
        if (lines != nullptr)
            *lines = 0;
        if (r->output->failed())
            return output_failed(*r);
        // A null or empty reason counts as "complete".
        r->output->take_end_reason(end_reason != nullptr && *end_reason ? end_reason : "complete");
        const OutputResult result = r->output->finish();
        // Filled in before the state is judged, so the count is passed on even when finishing
        // failed.
        if (lines != nullptr)
            *lines = result.lines;
        return result.state == OutputResult::State::failed ? fail(KCAP_ERR_FILE, result.description) : KCAP_OK;
    });
}

} // extern "C"
