// The one thread that owns the library: it opens the camera, reads every line at the full
// stream rate, applies settings, and hands frames and figures to the web server. No other
// thread calls an ls_ function while it runs.
#pragma once

#include "MeanWindow.h"
#include "Recorder.h"
#include "RowBuilder.h"
#include "SettingsRequest.h"
#include "ViewProcessing.h"
#include "ViewTypes.h"
#include "camera/camera_settings.h"
#include "camera/line_assembler.h"
#include "kelvane_config.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kelvane_view {

struct WorkerOptions {
    int index = 0;
    std::string serial;
    bool by_serial = false;
    int pixels = 0;         // 0: the camera file's
    int fifo_size = KELVANE_DEFAULT_FIFO_SIZE;
    int packet_length = 0;  // 0: chosen from the camera's line rate (camera/transfer_length.h)
    std::string camera_file;  // instead of the one looked up by serial
    std::string record_dir = ".";  // where the Record button's files go
    RecorderFactory recorder;      // none: recording is refused
};

// The answer to a request that the camera's thread has done: HTTP status and JSON body.
struct Answer {
    int status = 200;
    nlohmann::json body;
};
using AnswerSink = std::function<void(const Answer&)>;

// The outcome of a settings change: the values read back, and the library's code and
// message when a step failed.
struct SettingsResult {
    bool done = false;     // the camera's thread answered
    int code = 0;
    std::string message;
    std::string step;      // what failed
    CameraSettings settings;
};

// What the stream left behind when the camera was closed at the end.
struct CloseReport {
    int close_result = 0;
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;
    int bytes_left = 0;    // still in the ring buffer at the close
};

class CameraWorker {
public:
    explicit CameraWorker(const WorkerOptions& options);
    ~CameraWorker();
    CameraWorker(const CameraWorker&) = delete;
    CameraWorker& operator=(const CameraWorker&) = delete;

    // Starts the thread and waits until it has opened the camera; throws
    // kelvane_tool::Failure when it could not (a UsageError when the line length is unknown).
    void start();
    // Asks the thread to close the camera and end; waits for it. A recording under way is
    // ended with end_reason ("complete", "interrupted", "terminated").
    CloseReport stop(const std::string& end_reason = "complete");

    // ---- for the server's thread ----
    FramePtr take_frame();  // the newest frame not yet taken, or null
    StreamStats stats() const;
    CameraInfo camera() const;
    CameraSettings settings() const;
    DarkReference dark() const;
    DarkReference reference() const;
    // {"axis", "processing", "recording"} for the status (FrameEncoder.h).
    nlohmann::json spectra_status() const;
    // The newest shown spectrum of the mean (or of the latest line) as a saved spectrum;
    // none before the first frame.
    std::optional<kelvane_spectra::SpectrumFile> spectrum(bool latest) const;
    // Run on the camera's thread; apply waits for it (up to a generous limit).
    SettingsResult apply(const SettingsChange& change);
    // Applies the change on the camera's thread without waiting, and calls done there with
    // the outcome (at once, on the caller's thread, when the camera's thread has ended). A
    // change still queued when the thread ends is dropped, done uncalled.
    void apply_async(const SettingsChange& change, std::function<void(const SettingsResult&)> done);
    // These are queued for the camera's thread; they do not wait for it.
    void set_average(int lines);
    // A dark (raw counts) or a reference (the dark off) from `lines` lines begun after the call.
    void take_dark(int lines);
    void take_reference(int lines);
    void clear_dark();
    void clear_reference();
    // Done on the camera's thread; answer is called there with the outcome (at once, on the
    // caller's thread, when that thread has ended).
    void set_processing(const ProcessingRequest& request, std::optional<int> average, AnswerSink answer);
    void record(bool start, AnswerSink answer);

private:
    using Clock = std::chrono::steady_clock;

    void run();
    bool open_first();
    bool open_at(int index);
    void read_camera_info(int index);
    void read_settings();
    void run_commands();
    void read_stream();
    void on_line(const std::uint16_t* samples, Clock::time_point now);
    void check_idle(Clock::time_point now);
    void lose_camera(const std::string& why);
    void try_reconnect(Clock::time_point now);
    void restore_settings();
    void size_for(int pixels);
    void read_camera_file(int index);
    void rebuild_chains();
    void publish_processing();
    void start_take(bool reference, int lines);
    void add_to_take(const std::uint16_t* samples);
    void end_take();
    void next_take();
    void drop_held(bool reference);
    std::uint64_t lines_under_way() const;
    Answer start_recording();
    void stop_recording(const std::string& end_reason);
    void feed_recording(std::size_t got);
    std::string recording_path() const;
    nlohmann::ordered_json recording_metadata(const std::string& start_time);
    void publish_frame(Clock::time_point now);
    void publish_stats(Clock::time_point now);
    void set_state(StreamState state);
    SettingsResult apply_now(const SettingsChange& change);
    // Queues work for the camera's thread and waits for it to run.
    bool run_on_camera_thread(std::function<void()> work);
    // Queues work for the camera's thread; false when the thread has ended.
    bool queue_on_camera_thread(std::function<void()> work);

    const WorkerOptions options_;
    std::thread thread_;

    // ---- shared with the server's thread, under mutex_ ----
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::string end_reason_ = "complete";
    bool started_ = false;
    std::string open_error_;
    bool open_usage_error_ = false;
    std::deque<std::function<void()>> commands_;
    std::shared_ptr<Frame> pending_frame_;
    StreamStats stats_;
    CameraInfo camera_;
    CameraSettings settings_;
    DarkReference dark_;
    DarkReference reference_;
    nlohmann::json axis_json_;
    nlohmann::json processing_json_;
    RecordingState recording_;
    std::optional<kelvane_spectra::SpectrumFile> saved_mean_;
    std::optional<kelvane_spectra::SpectrumFile> saved_latest_;
    CloseReport close_report_;

    // ---- the camera's thread only ----
    int pixels_ = 0;
    bool open_ = false;
    std::string transfer_;  // the stream's transfer length, as CameraInfo::transfer says it
    int transfer_length_ = 0;
    std::string serial_;  // of the opened camera: the one to open again after an unplug
    // Every setting the camera took through the view, the latest value of each: what a
    // camera that returns (with its power-on settings) is given again.
    kelvane_tool::SettingsChange applied_;
    CameraInfo info_;
    StreamStats live_;
    kelvane_tool::LineAssembler assembler_;
    MeanWindow mean_;
    RowBuilder rows_;
    ViewProcessing processing_;
    kelvane_spectra::ProcessingChain shown_;  // the latest line and the mean, at each frame
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint16_t> latest_;
    bool mark_next_line_ = false;
    std::uint64_t frame_sequence_ = 0;
    std::uint64_t lines_at_frame_ = 0;
    Clock::time_point last_data_;
    Clock::time_point last_probe_;
    Clock::time_point last_frame_;
    Clock::time_point last_stats_;
    Clock::time_point last_reconnect_;
    Clock::time_point rate_start_;
    std::uint64_t rate_lines_ = 0;
    std::uint64_t rate_bytes_ = 0;
    double arrival_ms_ = 0;
    // A dark or reference being taken: the lines still to skip (begun before it was asked
    // for), and the chain they go through.
    struct Take {
        bool reference = false;
        int lines = 0;
        std::uint64_t skip = 0;
        std::optional<kelvane_spectra::ProcessingChain> chain;
        std::deque<std::pair<bool, int>> waiting;  // (reference, lines) asked for meanwhile
    } take_;
    std::unique_ptr<Recorder> recorder_;
    std::size_t record_skip_ = 0;    // bytes to the next line boundary, not recorded
    std::uint64_t recorded_bytes_ = 0;
};

} // namespace kelvane_view
