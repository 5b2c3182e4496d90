#include "CameraWorker.h"

#include "camera/camera_settings.h"
#include "camera/errors.h"
#include "camera/open_camera.h"
#include "camera/transfer_length.h"
#include "kelvane.h"

#include <algorithm>
#include <cstring>

namespace kelvane_view {

using kelvane_tool::describe;
using kelvane_tool::kTimeoutMs;
using kelvane_tool::AppliedSetting;
using kelvane_tool::Setting;

namespace {

constexpr unsigned int kWaitMs = 20;                           // one wait for line data
constexpr auto kFramePeriod = std::chrono::microseconds(33333);  // about 30 frames a second
constexpr auto kStatsPeriod = std::chrono::milliseconds(200);
constexpr auto kRatePeriod = std::chrono::seconds(1);
constexpr auto kProbeAfter = std::chrono::milliseconds(500);    // no data: is the camera there?
constexpr auto kStalledAfter = std::chrono::seconds(2);
constexpr auto kReconnectPeriod = std::chrono::milliseconds(500);
constexpr auto kAnswerLimit = std::chrono::seconds(30);         // for work run on the camera's thread
constexpr std::size_t kChunk = 1 << 20;                         // bytes taken from the ring buffer at once
constexpr int kDefaultAverage = 10;                             // lines in the mean profile

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

SettingsResult not_answered()
{
    SettingsResult late;
    late.code = KQ_ERR_CONTROL_TRANSFER;
    late.step = "applying the settings";
    late.message = "the camera's thread did not answer";
    return late;
}

double wall_clock_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The value the camera holds for a setting (0 when it could not be read), one per channel.
template <std::size_t N>
void read_into(Setting setting, std::array<unsigned, N>& out)
{
    const auto held = kelvane_tool::read_setting(setting);
    for (std::size_t c = 0; c < N && c < held.size(); ++c)
        out[c] = held[c].code == 0 ? held[c].value : 0;
}

// The setting's values in change (one, or red, green, blue): what apply_settings sends.
void put(kelvane_tool::SettingsChange& change, const AppliedSetting& a)
{
    switch (a.setting) {
    case Setting::gain: change.gain = a.asked; break;
    case Setting::offset: change.offset = a.asked; break;
    case Setting::mode: change.mode = a.asked.at(0); break;
    case Setting::integration_time: change.integration_time = a.asked.at(0); break;
    case Setting::adc_config: change.adc_config = a.asked.at(0); break;
    case Setting::adc_mux: change.adc_mux = a.asked.at(0); break;
    case Setting::state: change.state = a.asked.at(0); break;
    case Setting::i2c_freq: change.i2c_freq = a.asked.at(0); break;
    }
}

// "integration time 30000, ADC gain 5" for the settings applied.
std::string applied_list(const std::vector<AppliedSetting>& applied)
{
    std::string text;
    for (const auto& a : applied) {
        text += (text.empty() ? "" : ", ") + a.name;
        for (std::size_t c = 0; c < a.asked.size(); ++c)
            text += (c ? "/" : " ") + std::to_string(a.asked[c]);
    }
    return text;
}

// Why the settings applied are not what the camera holds now, or "" when they are: a
// refusal, a failed read-back or a value read back that differs from the one asked.
std::string not_held(const std::vector<AppliedSetting>& applied)
{
    if (const auto* refused = kelvane_tool::refused_setting(applied))
        return describe("setting the " + refused->name, refused->code);
    for (const auto& a : applied) {
        for (std::size_t c = 0; c < a.held.size(); ++c) {
            const unsigned asked = a.asked.size() == 1 ? a.asked[0] : a.asked.at(c);
            if (a.held[c].code != 0)
                return describe("reading back the " + a.held[c].what, a.held[c].code);
            if (a.held[c].value != asked)
                return "the camera holds " + a.held[c].what + " " + std::to_string(a.held[c].value) + ", not " +
                       std::to_string(asked);
        }
    }
    return "";
}

} // namespace

CameraWorker::CameraWorker(const WorkerOptions& options)
    : options_(options),
      assembler_(options.pixels),
      mean_(options.pixels),
      rows_(options.pixels),
      buffer_(kChunk),
      latest_(static_cast<std::size_t>(options.pixels)),
      dark_sum_(static_cast<std::size_t>(options.pixels))
{
    mean_.set_length(kDefaultAverage);
}

CameraWorker::~CameraWorker()
{
    stop();
}

void CameraWorker::start()
{
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return started_; });
    if (!open_error_.empty()) {
        const std::string error = open_error_;
        lock.unlock();
        thread_.join();
        throw kelvane_tool::Failure(error);
    }
}

CloseReport CameraWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return close_report_;
}

// ---- the camera's thread ----

void CameraWorker::run()
{
    const bool opened = open_first();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    wake_.notify_all();
    if (!opened)
        return;

    const auto now = Clock::now();
    last_data_ = last_probe_ = last_frame_ = last_stats_ = rate_start_ = now;
    publish_stats(now);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_requested_)
                break;
        }
        run_commands();
        if (open_) {
            read_stream();
        } else {
            try_reconnect(Clock::now());
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(100),
                           [this] { return stop_requested_ || !commands_.empty(); });
        }
        const auto t = Clock::now();
        if (t - last_frame_ >= kFramePeriod)
            publish_frame(t);
        if (t - last_stats_ >= kStatsPeriod)
            publish_stats(t);
    }

    CloseReport report;
    report.lines = live_.lines;
    report.bytes = live_.bytes;
    if (open_) {
        report.bytes_left = std::max(ls_getpipe(nullptr, 0), 0);
        report.close_result = ls_closedevice();
        open_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    close_report_ = report;
}

bool CameraWorker::open_first()
{
    const int line_bytes = 2 * options_.pixels;
    auto transfer = kelvane_tool::transfer_length_before_open(options_.packet_length, 0, line_bytes);
    ls_initialize(options_.fifo_size, transfer.length);
    kelvane_tool::CameraSelection selection;
    selection.index = options_.index;
    selection.serial = options_.serial;
    selection.by_serial = options_.by_serial;
    try {
        int index = kelvane_tool::open_camera(selection);
        if (kelvane_tool::transfer_length_after_open(transfer, line_bytes))
            index = kelvane_tool::open_camera_again(selection, transfer.length);
        transfer_ = transfer.describe();
        open_at(index);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_error_ = e.what();
        return false;
    }
    serial_ = info_.serial;
    return true;
}

// After a successful open of the listed camera at index.
bool CameraWorker::open_at(int index)
{
    open_ = true;
    read_camera_info(index);
    read_settings();
    assembler_.reset();
    return true;
}

void CameraWorker::read_camera_info(int index)
{
    CameraInfo info;
    info.serial = ls_getserialnumber(index);
    info.vendor = ls_getvendorname(index);
    info.product = ls_getproductname(index);
    info.mcu1_version = ls_getmcu1version(index);
    info.pixels = options_.pixels;
    info.transfer = transfer_;
    unsigned short type = 0, word2 = 0;
    if (ls_getsensortype(&type, &word2, kTimeoutMs) == 0) {
        info.sensor_type = type;
        info.sensor_name = ls_getsensorname(type);
        info.limits_known = ls_getminmaxtime(type, &info.inttime_min, &info.inttime_max) == 0;
    } else {
        info.sensor_name = "(no sensor head answers)";
    }
    unsigned short cpu2 = 0;
    ls_getmcu2version(&cpu2, kTimeoutMs);
    info.cpu2_version = cpu2;
    info_ = info;
    std::lock_guard<std::mutex> lock(mutex_);
    camera_ = info;
}

void CameraWorker::read_settings()
{
    CameraSettings s;
    std::array<unsigned, 1> single{};
    read_into(Setting::integration_time, single);
    s.integration_time = single[0];
    read_into(Setting::gain, s.gains);
    read_into(Setting::offset, s.offsets);
    read_into(Setting::mode, single);
    s.mode = single[0];
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = s;
}

void CameraWorker::run_commands()
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work.swap(commands_);
    }
    for (auto& w : work)
        w();
}

void CameraWorker::read_stream()
{
    const int waiting = ls_waitforpipe(kWaitMs);
    const auto now = Clock::now();
    if (waiting <= 0) {
        check_idle(now);
        return;
    }
    arrival_ms_ = wall_clock_ms();
    live_.ring_fill = static_cast<double>(waiting) / options_.fifo_size;
    live_.ring_peak_fill = std::max(live_.ring_peak_fill, live_.ring_fill);
    const int want = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(waiting), buffer_.size()));
    const int got = std::max(ls_getpipe(buffer_.data(), want), 0);
    live_.bytes += static_cast<std::uint64_t>(got);
    last_data_ = last_probe_ = now;
    if (live_.state != StreamState::streaming)
        set_state(StreamState::streaming);
    assembler_.feed(buffer_.data(), static_cast<std::size_t>(got),
                    [&](const std::uint16_t* samples) { on_line(samples, now); });
}

void CameraWorker::on_line(const std::uint16_t* samples, Clock::time_point)
{
    std::memcpy(latest_.data(), samples, sizeof(std::uint16_t) * latest_.size());
    mean_.add(samples);
    rows_.add(samples, live_.lines, mark_next_line_);
    mark_next_line_ = false;
    ++live_.lines;
    if (dark_target_ > 0) {
        for (std::size_t i = 0; i < dark_sum_.size(); ++i)
            dark_sum_[i] += samples[i];
        ++dark_lines_;
        if (dark_lines_ == dark_target_) {
            std::lock_guard<std::mutex> lock(mutex_);
            dark_.lines = dark_lines_;
            dark_.taken_at_line = live_.lines;
            dark_.values.resize(dark_sum_.size());
            for (std::size_t i = 0; i < dark_sum_.size(); ++i)
                dark_.values[i] = static_cast<float>(dark_sum_[i] / dark_lines_);
            ++dark_.version;
            dark_target_ = 0;
        }
    }
}

void CameraWorker::check_idle(Clock::time_point now)
{
    if (now - last_probe_ >= kProbeAfter) {
        last_probe_ = now;
        unsigned char status = 0;
        const int rc = ls_ep6stat(&status, kTimeoutMs);
        if (rc != 0) {
            lose_camera(describe("the camera stopped answering", rc));
            return;
        }
    }
    if (now - last_data_ >= kStalledAfter && live_.state != StreamState::stalled)
        set_state(StreamState::stalled);
}

void CameraWorker::lose_camera(const std::string& why)
{
    ls_closedevice();
    open_ = false;
    live_.last_error = why;
    live_.ring_fill = 0;
    set_state(StreamState::lost);
    last_reconnect_ = Clock::now();
}

// A camera with the same serial number, attached again, is opened and streams on.
void CameraWorker::try_reconnect(Clock::time_point now)
{
    if (now - last_reconnect_ < kReconnectPeriod)
        return;
    last_reconnect_ = now;
    kelvane_tool::CameraSelection same;
    same.serial = serial_;
    same.by_serial = true;
    if (kelvane_tool::open_selected(same) != 0)
        return;
    open_at(ls_currentdeviceindex());
    ++live_.reconnects;
    live_.last_error.clear();
    if (applied_.any())
        restore_settings();
    last_data_ = last_probe_ = Clock::now();
    set_state(StreamState::starting);
}

// The camera came back with its power-on settings: every setting taken through the view is
// sent again and read back; the waterfall marks the first line with them. A setting that does
// not hold puts the page into its error state until the settings are set again.
void CameraWorker::restore_settings()
{
    std::string problem;
    std::vector<AppliedSetting> applied;
    kelvane_tool::SettingsChange again = applied_;
    again.force = true;  // each was held against the sensor's limits when first applied
    try {
        applied = kelvane_tool::apply_settings(again);
        problem = not_held(applied);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    mark_next_line_ = true;
    read_settings();
    live_.restore_state = problem.empty() ? "restored" : "failed";
    live_.restore_message = problem.empty()
                                ? "settings restored after reconnect: " + applied_list(applied)
                                : "settings NOT restored after reconnect: " + problem;
}

void CameraWorker::set_state(StreamState state)
{
    live_.state = state;
}

void CameraWorker::publish_frame(Clock::time_point now)
{
    last_frame_ = now;
    if (live_.lines == lines_at_frame_)
        return;  // nothing new to show
    lines_at_frame_ = live_.lines;
    auto frame = std::make_shared<Frame>();
    frame->sequence = ++frame_sequence_;
    frame->last_line = live_.lines - 1;
    frame->arrival_ms = arrival_ms_;
    frame->average = mean_.length();
    frame->latest = latest_;
    mean_.mean(frame->mean);
    frame->rows = rows_.take_rows();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_frame_) {
        // The server has not taken the last frame: keep its rows.
        auto& older = pending_frame_->rows;
        older.insert(older.end(), std::make_move_iterator(frame->rows.begin()),
                     std::make_move_iterator(frame->rows.end()));
        frame->rows.swap(older);
    }
    pending_frame_ = std::move(frame);
}

void CameraWorker::publish_stats(Clock::time_point now)
{
    last_stats_ = now;
    if (now - rate_start_ >= kRatePeriod) {
        const double dt = seconds(now - rate_start_);
        live_.lines_per_second = static_cast<double>(live_.lines - rate_lines_) / dt;
        live_.bytes_per_second = static_cast<double>(live_.bytes - rate_bytes_) / dt;
        rate_start_ = now;
        rate_lines_ = live_.lines;
        rate_bytes_ = live_.bytes;
    }
    live_.library_bytes_per_second = open_ ? ls_getfps() : 0;
    live_.seconds_since_data = seconds(now - last_data_);
    live_.average = mean_.length();
    std::lock_guard<std::mutex> lock(mutex_);
    live_.dark_version = dark_.version;
    stats_ = live_;
}

bool CameraWorker::run_on_camera_thread(std::function<void()> work)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const bool queued = queue_on_camera_thread([work = std::move(work), done] {
        work();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    if (!queued)
        return false;
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, kAnswerLimit, [&] { return done->done; });
}

bool CameraWorker::queue_on_camera_thread(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_requested_ || !thread_.joinable())
            return false;
        commands_.push_back(std::move(work));
    }
    wake_.notify_all();
    return true;
}

SettingsResult CameraWorker::apply_now(const SettingsChange& change)
{
    SettingsResult r;
    r.done = true;
    if (!open_) {
        r.code = KQ_ERR_USB_INVALID_HANDLE;
        r.step = "the camera is lost";
        r.message = ls_geterrorstring(r.code);
        return r;
    }
    kelvane_tool::SettingsChange asked;
    asked.gain = change.gains;
    asked.offset = change.offsets;
    asked.mode = change.mode;
    asked.integration_time = change.integration_time;
    asked.force = true;  // parse_settings held it against the sensor's limits
    const auto applied = kelvane_tool::apply_settings(asked);
    for (const auto& a : applied)
        if (a.code == 0)
            put(applied_, a);
    if (const auto* refused = kelvane_tool::refused_setting(applied)) {
        r.code = refused->code;
        r.step = "setting the " + refused->name;
        r.message = ls_geterrorstring(r.code);
    } else {
        live_.restore_state.clear();  // the settings are the page's again
        live_.restore_message.clear();
    }
    mark_next_line_ = true;
    read_settings();
    std::lock_guard<std::mutex> lock(mutex_);
    r.settings = settings_;
    return r;
}

// ---- the server's side ----

FramePtr CameraWorker::take_frame()
{
    std::lock_guard<std::mutex> lock(mutex_);
    FramePtr frame = std::move(pending_frame_);
    pending_frame_.reset();
    return frame;
}

StreamStats CameraWorker::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

CameraInfo CameraWorker::camera() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return camera_;
}

CameraSettings CameraWorker::settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

DarkReference CameraWorker::dark() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dark_;
}

SettingsResult CameraWorker::apply(const SettingsChange& change)
{
    auto result = std::make_shared<SettingsResult>();
    if (!run_on_camera_thread([this, change, result] { *result = apply_now(change); }))
        return not_answered();
    return *result;
}

void CameraWorker::apply_async(const SettingsChange& change, std::function<void(const SettingsResult&)> done)
{
    if (!queue_on_camera_thread([this, change, done] { done(apply_now(change)); }))
        done(not_answered());
}

void CameraWorker::set_average(int lines)
{
    queue_on_camera_thread([this, lines] {
        mean_.set_length(lines);
        live_.average = mean_.length();
    });
}

void CameraWorker::take_dark(int lines)
{
    queue_on_camera_thread([this, lines] {
        dark_target_ = std::max(lines, 1);
        dark_lines_ = 0;
        std::fill(dark_sum_.begin(), dark_sum_.end(), 0.0);
    });
}

void CameraWorker::clear_dark()
{
    queue_on_camera_thread([this] {
        dark_target_ = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        dark_.lines = 0;
        dark_.values.clear();
        ++dark_.version;
    });
}

} // namespace kelvane_view
