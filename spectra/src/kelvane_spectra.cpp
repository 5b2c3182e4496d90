// The C face of the spectra library: JSON in and out where the data is small, plain arrays
// where it is large. No exception leaves these functions.
#include "kelvane_spectra.h"

#include "CameraFile.h"
#include "LampLines.h"
#include "PeakFinder.h"
#include "ProcessingChain.h"
#include "SpectraJson.h"
#include "WavelengthCalibration.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <new>
#include <string>

using nlohmann::json;
using namespace kelvane_spectra;

// Gives C callers the spectra library through opaque handles, result codes, JSON text and plain
// arrays. A chain is made from JSON options, fed lines of samples and then finished into a
// Spectrum, whose arrays are copied into the caller's buffers; the peak, calibration, camera file
// and lamp calls need no handle. JSON results leave through one helper that checks the caller's
// buffer size first. Errors are kept as one text per thread, which the caller fetches after a
// failed call and on the same thread.
struct ksp_chain {
    ProcessingChain chain;
};

namespace {

// Being thread-local, a failure in one thread never overwrites the reason another thread is about
// to read.
thread_local std::string last_error;

int fail(int code, const std::string& why)
{
    last_error = why;
    return code;
}

// On entry *size is the capacity of out; on return it is the byte count with the terminator, both
// on success and when the buffer is too small. A caller can therefore pass a null out to learn the
// size, then call again.
int give(const json& value, char* out, size_t* size)
{
    if (!size)
        return fail(KSP_ERR_ARGUMENT, "no size given for the result");
    const std::string text = value.dump();
    // The text [] has 2 characters and needs 3 bytes, so a capacity of 2 gives KSP_ERR_SPACE, sets
    // *size to 3 and writes nothing to out.
    if (!out || *size < text.size() + 1) {
        *size = text.size() + 1;
        return fail(KSP_ERR_SPACE, "the result needs " + std::to_string(text.size() + 1) + " bytes");
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *size = text.size() + 1;
    return KSP_OK;
}

// Runs `work`, turning every exception into a result code and its reason.
template <typename Work>
int guarded(Work&& work)
{
    try {
        // Cleared before the work runs, so a successful call leaves an empty reason instead of
        // that of an earlier failure.
        last_error.clear();
        return work();
    } catch (const CameraFileError& e) {
        return fail(KSP_ERR_FILE, e.what());
    } catch (const OptionsError& e) {
        return fail(KSP_ERR_ARGUMENT, e.what());
    } catch (const std::invalid_argument& e) {
        return fail(KSP_ERR_ARGUMENT, e.what());
    } catch (const std::bad_alloc&) {
        return fail(KSP_ERR_ARGUMENT, "out of memory");
    } catch (const std::exception& e) {
        // This handler must stay last: std::invalid_argument and std::bad_alloc derive from
        // std::exception and would otherwise end up here as file errors.
        return fail(KSP_ERR_FILE, e.what());
    }
}

} // namespace

extern "C" {


int ksp_version(void)
{
    return 1 * 256 + 0;
}

const char* ksp_last_error(void)
{
    // The pointer refers to this thread's own string, so it holds only until a later call on the
    // same thread clears or replaces the text; copy it to keep it.
    return last_error.c_str();
}

int ksp_chain_new(const char* options_json, ksp_chain** chain)
{
    return guarded([&] {
        if (!options_json || !chain)
            return fail(KSP_ERR_ARGUMENT, "options and chain must not be NULL");
        *chain = new ksp_chain{ProcessingChain(chain_options_from_json(options_json))};
        return KSP_OK;
    });
}

void ksp_chain_free(ksp_chain* chain)
{
    delete chain;
}

int ksp_chain_add_lines(ksp_chain* chain, const uint16_t* samples, size_t lines)
{
    if (!chain || (!samples && lines))
        return fail(KSP_ERR_ARGUMENT, "chain and samples must not be NULL");
    const std::size_t pixels = chain->chain.options().pixels;
    for (size_t l = 0; l < lines; ++l)
        chain->chain.add_line(samples + l * pixels);
    return KSP_OK;
}

int ksp_chain_finish(ksp_chain* chain, double* values, uint8_t* saturated, uint8_t* invalid, size_t* lines)
{
    return guarded([&] {
        if (!chain || !values)
            return fail(KSP_ERR_ARGUMENT, "chain and values must not be NULL");
        const Spectrum s = chain->chain.finish();
        // No capacity is passed in, so the caller must provide room for one double per value, and
        // one byte per flag in each of the optional arrays.
        std::memcpy(values, s.values.data(), s.values.size() * sizeof(double));
        if (saturated)
            std::memcpy(saturated, s.saturated.data(), s.saturated.size());
        if (invalid)
            std::memcpy(invalid, s.invalid.data(), s.invalid.size());
        if (lines)
            *lines = s.lines;
        return KSP_OK;
    });
}

int ksp_find_peaks(const double* values, const uint8_t* saturated, size_t pixels, const char* options_json,
                   char* out, size_t* size)
{
    return guarded([&] {
        if (!values && pixels)
            return fail(KSP_ERR_ARGUMENT, "values must not be NULL");
        const PeakOptions options = peak_options_from_json(options_json ? options_json : "{}");
        const std::vector<double> v(values, values + pixels);
        std::vector<bool> sat;
        if (saturated)
            sat.assign(saturated, saturated + pixels);
        // Without flags the finder gets a null pointer, not an empty vector, so that "no
        // saturation known" stays distinct from a list of flags.
        return give(peaks_to_json(PeakFinder(options).find(v, saturated ? &sat : nullptr)), out, size);
    });
}

int ksp_calibrate(const double* values, size_t pixels, const char* options_json, char* out, size_t* size)
{
    return guarded([&] {
        if (!values || !options_json)
            return fail(KSP_ERR_ARGUMENT, "values and options must not be NULL");
        const CalibrationRequest request = calibration_request_from_json(options_json);
        const std::vector<double> v(values, values + pixels);
        const CalibrationResult result = WavelengthCalibration::fit(PeakFinder(request.peaks).find(v),
                                                                    request.lines, pixels, request.fit);
        // A fit that declines is no exception: it comes back without a calibration, and its
        // refusal text becomes the reason.
        if (!result.calibration)
            return fail(KSP_ERR_REFUSED, result.refusal);
        return give(calibration_to_json(*result.calibration, pixels), out, size);
    });
}

int ksp_camera_file_find(const char* serial, const char* override_path, char* out, size_t* size)
{
    return guarded([&] {
        const auto file = CameraFile::find(serial ? serial : "", override_path ? override_path : "");
        if (!file)
            return fail(KSP_ERR_NOT_FOUND, std::string("no camera file for ") + (serial ? serial : "(none)"));
        // The file's JSON is parsed again so that the path can be set beside its own fields before
        // the whole is written out.
        json value = json::parse(file->to_json());
        value["path"] = file->path;
        return give(value, out, size);
    });
}

int ksp_lamp_lines(const char* lamp, char* out, size_t* size)
{
    return guarded([&] {
        json lines = json::array();
        for (const LampLine& l : lamp_lines_named(lamp ? lamp : ""))
            lines.push_back({l.wavelength_nm, l.relative_intensity});
        return give(lines, out, size);
    });
}

} // extern "C"
