// What the camera's thread hands to the web server: the camera, its settings, the stream
// figures and the frames of line data. Plain values, copied across threads under a lock.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane_view {

enum class StreamState { starting, streaming, stalled, lost };

const char* state_name(StreamState state);

struct CameraInfo {
    std::string serial;
    std::string vendor;
    std::string product;
    unsigned sensor_type = 0;
    std::string sensor_name;
    bool limits_known = false;  // integration-time limits of the sensor from the catalogue
    unsigned inttime_min = 0;
    unsigned inttime_max = 0;
    unsigned mcu1_version = 0;
    unsigned cpu2_version = 0;
    int pixels = 0;
    std::string transfer;       // the stream's bulk transfer length and how it was chosen
};

// The camera's settings as read back from it.
struct CameraSettings {
    unsigned integration_time = 0;
    std::array<unsigned, 3> gains{};    // red, green, blue
    std::array<unsigned, 3> offsets{};
    unsigned mode = 0;
};

struct StreamStats {
    StreamState state = StreamState::starting;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    double lines_per_second = 0;
    double bytes_per_second = 0;
    int library_bytes_per_second = 0;  // ls_getfps
    double ring_fill = 0;              // waiting bytes / ring-buffer size
    double ring_peak_fill = 0;
    double seconds_since_data = 0;
    std::uint64_t reconnects = 0;
    int average = 1;                   // lines in the mean profile
    std::uint64_t dark_version = 0;    // grows with every dark reference taken or cleared
    std::string last_error;            // why the camera was lost, or empty
    // The settings applied through the view, put back after the camera returned: "" (none
    // put back yet, or set again since), "restored" or "failed", with what was done or why not.
    std::string restore_state;
    std::string restore_message;
};

// One waterfall row: the spectrum of the lines read in one frame period, in the quantity shown.
struct WaterfallRow {
    std::uint64_t first_line = 0;   // number of its first line (0-based)
    std::uint32_t line_count = 0;
    bool marker = false;            // its first line is the first read after a settings change
    std::vector<float> samples;
};

// What one frame shows, in the quantity shown: the latest line, the mean of the last lines
// (with their saturation marks and peaks) and the rows made since the previous frame.
struct Frame {
    std::uint64_t sequence = 0;
    std::uint64_t last_line = 0;       // number of the latest line
    double arrival_ms = 0;             // wall-clock time (ms since 1970) the latest line arrived
    int average = 1;
    std::string quantity = "counts";   // ViewProcessing's names
    std::string unit = "counts";
    std::vector<float> latest;
    std::vector<float> mean;
    std::vector<std::uint8_t> latest_saturated;  // 1: the pixel was at full scale
    std::vector<std::uint8_t> mean_saturated;    // 1: in any line of the mean
    nlohmann::json peaks = nlohmann::json::array();  // of the mean (spectral_camera.h, spectrum_peaks)
    std::vector<WaterfallRow> rows;
};

using FramePtr = std::shared_ptr<const Frame>;

// The dark or reference the view holds, as /api/dark and /api/reference give it.
struct DarkReference {
    std::uint64_t version = 0;         // grows with every one taken or cleared
    int lines = 0;                     // 0: none taken
    std::uint64_t taken_at_line = 0;
    std::vector<float> values;
};

// What the view records to a capture file (the Record button).
struct RecordingState {
    bool active = false;
    std::string file;
    std::uint64_t lines_written = 0;
    std::string error;                 // why the last recording failed or did not start
};

} // namespace kelvane_view
