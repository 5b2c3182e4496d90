// Where the view's Record button sends the line data: a capture file, written on the camera's
// thread from the bytes as they leave the ring buffer. The tool gives the view its recorder
// (the capture's own outputs, commands/view_recorder.h), so that this library needs no file
// format of its own.
#pragma once

#include "outputs/spectrum_stage.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kelvane_view {

struct RecordEnd {
    bool written = false;
    std::uint64_t lines = 0;
    std::string description;  // what the file holds, or why it failed
};

class Recorder {
public:
    virtual ~Recorder() = default;
    // Writes the file's structure and the capture's metadata; throws with the reason.
    virtual void begin(const nlohmann::ordered_json& metadata) = 0;
    // Bytes from a line boundary on, that left the ring buffer at host_time (s since 1970).
    virtual void take(const std::uint8_t* data, std::size_t count, double host_time) = 0;
    // The file failed and takes no more data.
    virtual bool failed() const = 0;
    // Completes the file with the capture's end reason ("complete", "camera lost", ...).
    virtual RecordEnd finish(const std::string& end_reason) = 0;
};

// Opens the file at `path` for lines of `pixels` samples, with the spectra of `spectra` (the
// page's processing when the recording starts) beside them; throws with the reason.
using RecorderFactory = std::function<std::unique_ptr<Recorder>(const std::string& path, int pixels,
                                                                const kelvane_tool::SpectraSetup& spectra)>;

} // namespace kelvane_view
