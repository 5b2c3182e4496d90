// The one thread that owns the library: it opens the camera, reads every line at the full
// stream rate, applies settings, and hands frames and figures to the web server. No other
// thread calls an ls_ function while it runs.
#pragma once

#include "MeanWindow.h"
#include "RowBuilder.h"
#include "SettingsRequest.h"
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
#include <string>
#include <thread>

namespace kelvane_view {

struct WorkerOptions {
    int index = 0;
    std::string serial;
    bool by_serial = false;
    int pixels = 0;
    int fifo_size = KELVANE_DEFAULT_FIFO_SIZE;
    int packet_length = 0;  // 0: chosen from the camera's line rate (camera/transfer_length.h)
};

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
    // kelvane_tool::Failure when it could not.
    void start();
    // Asks the thread to close the camera and end; waits for it.
    CloseReport stop();

    // ---- for the server's thread ----
    FramePtr take_frame();  // the newest frame not yet taken, or null
    StreamStats stats() const;
    CameraInfo camera() const;
    CameraSettings settings() const;
    DarkReference dark() const;
    // Run on the camera's thread; apply waits for it (up to a generous limit).
    SettingsResult apply(const SettingsChange& change);
    // Applies the change on the camera's thread without waiting, and calls done there with
    // the outcome (at once, on the caller's thread, when the camera's thread has ended). A
    // change still queued when the thread ends is dropped, done uncalled.
    void apply_async(const SettingsChange& change, std::function<void(const SettingsResult&)> done);
    // These are queued for the camera's thread; they do not wait for it.
    void set_average(int lines);
    void take_dark(int lines);
    void clear_dark();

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
    bool started_ = false;
    std::string open_error_;
    std::deque<std::function<void()>> commands_;
    std::shared_ptr<Frame> pending_frame_;
    StreamStats stats_;
    CameraInfo camera_;
    CameraSettings settings_;
    DarkReference dark_;
    CloseReport close_report_;

    // ---- the camera's thread only ----
    bool open_ = false;
    std::string transfer_;  // the stream's transfer length, as CameraInfo::transfer says it
    std::string serial_;  // of the opened camera: the one to open again after an unplug
    // Every setting the camera took through the view, the latest value of each: what a
    // camera that returns (with its power-on settings) is given again.
    kelvane_tool::SettingsChange applied_;
    CameraInfo info_;
    StreamStats live_;
    kelvane_tool::LineAssembler assembler_;
    MeanWindow mean_;
    RowBuilder rows_;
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
    int dark_target_ = 0;       // lines still to take for a dark reference
    int dark_lines_ = 0;
    std::vector<double> dark_sum_;
};

} // namespace kelvane_view
