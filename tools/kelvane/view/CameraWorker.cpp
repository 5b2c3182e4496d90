/*
 * Runs the camera on one thread and hands its data to the server's threads. run() opens the
 * camera, then loops: it runs queued commands, reads the stream or tries to reconnect, and
 * publishes frames and statistics. Bytes from the ring buffer go first to a recording and then
 * through the line assembler to on_line(), which feeds the mean, the waterfall rows and a dark or
 * reference being taken. The working state, such as live_, take_ and processing_, belongs to the
 * camera's thread; what the server reads is copied under mutex_. start() must come first, and
 * stop() ends the loop and closes the camera.
 */
#include "CameraWorker.h"

#include "camera/camera_settings.h"
#include "camera/errors.h"
#include "camera/metadata.h"
#include "camera/open_camera.h"
#include "camera/spectral_camera.h"
#include "camera/transfer_length.h"
#include "kelvane.h"
#include "kelvane_limits.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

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
// Also the size of buffer_, so a larger backlog is taken over several rounds of the loop.
constexpr std::size_t kChunk = 1 << 20;                         // bytes taken from the ring buffer at once
constexpr int kDefaultAverage = 10;                             // lines in the mean profile
constexpr int kGuessPixels = 2048;  // the transfer length before the camera file gave the line length
constexpr int kMaxNameTries = 100;  // recording files of the same second: -2, -3, ...

// The values and saturation marks of a spectrum, as /api/dark and /api/reference give them.
void keep_values(DarkReference& held, const kelvane_spectra::Spectrum& spectrum, std::uint64_t line)
{
    held.lines = static_cast<int>(spectrum.lines);
    // on_line() counts a line before it adds it to a take, so this count includes the last line
    // averaged.
    held.taken_at_line = line;
    held.values.assign(spectrum.values.begin(), spectrum.values.end());
    ++held.version;
}

void clear_values(DarkReference& held)
{
    // Zero lines and no values mean that nothing is held. The version goes up here too instead of
    // returning to 0, so a reader comparing versions notices the clearing.
    held.lines = 0;
    held.values.clear();
    ++held.version;
}

// A serial number as a part of a file name: letters, digits, '-' and '_' only.
std::string file_name_part(const std::string& serial)
{
    std::string out;
    // Replaces character for character: "AB/12 3" gives "AB_12_3". The cast matters because
    // std::isalnum is undefined for negative char values.
    for (char c : serial)
        out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return out.empty() ? "camera" : out;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// The result when the work could not be queued or did not finish within kAnswerLimit. In the
// second case the settings may still be applied later.
SettingsResult not_answered()
{
    SettingsResult late;
    late.code = KQ_ERR_CONTROL_TRANSFER;
    late.step = "applying the settings";
    late.message = "the camera's thread did not answer";
    return late;
}

// Has a fractional part; feed_recording() divides it by 1000 for the recorder, which gets seconds.
double wall_clock_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// The value the camera holds for a setting (0 when it could not be read), one per channel.
template <std::size_t N>
void read_into(Setting setting, std::array<unsigned, N>& out)
{
    // Only channels present on both sides are written; entries of out beyond those read keep their
    // earlier value.
    const auto held = kelvane_tool::read_setting(setting);
    for (std::size_t c = 0; c < N && c < held.size(); ++c)
        out[c] = held[c].code == 0 ? held[c].value : 0;
}

// The setting's values in change (one, or red, green, blue): what apply_settings sends.
void put(kelvane_tool::SettingsChange& change, const AppliedSetting& a)
{
    // A later value replaces the earlier one of the same setting, so a change filled by repeated
    // calls ends up with the last value of each. Gain and offset keep all their channels; the
    // others take the first value, and at(0) throws if there is none.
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
    // Several channels are joined with slashes: asked values 5, 6 and 7 read as the name followed
    // by " 5/6/7".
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
    // A refusal is reported before any read-back is looked at, and only the first problem found is
    // returned.
    if (const auto* refused = kelvane_tool::refused_setting(applied))
        return describe("setting the " + refused->name, refused->code);
    for (const auto& a : applied) {
        for (std::size_t c = 0; c < a.held.size(); ++c) {
            // One asked value stands for every channel: asked {5} with three channels held
            // compares each of them with 5. With several asked values, at(c) throws if more
            // channels were read back than asked; restore_settings() catches that.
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

// With no line length in the options the parts are built for 1 sample, until read_camera_file()
// sizes them. Members are initialised in the order of their declaration, so pixels_ must be
// declared before the members built from it.
CameraWorker::CameraWorker(const WorkerOptions& options)
    : options_(options),
      pixels_(std::max(options.pixels, 1)),
      assembler_(pixels_),
      mean_(pixels_),
      rows_(pixels_),
      shown_(counts_chain(static_cast<std::size_t>(pixels_))),
      buffer_(kChunk),
      latest_(static_cast<std::size_t>(pixels_))
{
    mean_.set_length(kDefaultAverage);
}

// The parts that hold lines, for lines of `pixels` samples.
void CameraWorker::size_for(int pixels)
{
    // The new parts start empty, but the length of the mean is carried over. The new rows_ has no
    // chain and shown_ still has the old size until rebuild_chains() runs, which open_at() reaches
    // through read_settings().
    pixels_ = pixels;
    assembler_ = kelvane_tool::LineAssembler(pixels);
    const int average = mean_.length();
    mean_ = MeanWindow(pixels);
    mean_.set_length(average);
    rows_ = RowBuilder(pixels);
    latest_.assign(static_cast<std::size_t>(pixels), 0);
}

// The thread uses this object's members, and destroying a std::thread that is still joinable ends
// the program, so it is joined first.
CameraWorker::~CameraWorker()
{
    stop();
}

// Blocks until open_first() has finished on the new thread, then reports a failure to open by
// throwing on the caller's thread.
void CameraWorker::start()
{
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers the case where the thread finished opening before this wait began.
    wake_.wait(lock, [this] { return started_; });
    if (!open_error_.empty()) {
        const std::string error = open_error_;
        lock.unlock();
        // After the join nothing else writes open_usage_error_, so it is read without the lock.
        // The thread is no longer joinable either, which makes queue_on_camera_thread() refuse
        // work.
        thread_.join();
        if (open_usage_error_)
            throw kelvane_tool::UsageError(error);
        throw kelvane_tool::Failure(error);
    }
}

// May be called more than once: the first call's reason is kept, and later calls return the same
// report.
CloseReport CameraWorker::stop(const std::string& end_reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_requested_)
            end_reason_ = end_reason;
        stop_requested_ = true;
    }
    wake_.notify_all();
    // Joined without holding mutex_, because run() needs it to see the request and to store the
    // report.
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
        // Set after a failed opening as well; otherwise start() would wait forever.
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
    }
    wake_.notify_all();
    if (!opened)
        return;

    const auto now = Clock::now();
    // All timers start now, so neither the idle probe nor the first rate is computed from an unset
    // time.
    last_data_ = last_probe_ = last_frame_ = last_stats_ = rate_start_ = now;
    publish_stats(now);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_requested_)
                break;
        }
        // Commands run between two reads, never during one. A notify does not interrupt the wait
        // for line data, so a command may be delayed by up to kWaitMs when no data comes.
        run_commands();
        if (open_) {
            read_stream();
        } else {
            try_reconnect(Clock::now());
            std::unique_lock<std::mutex> lock(mutex_);
            // Without a camera nothing else paces the loop. The wait ends early for a stop or a
            // command, so requests are still answered while the camera is lost.
            wake_.wait_for(lock, std::chrono::milliseconds(100),
                           [this] { return stop_requested_ || !commands_.empty(); });
        }
        const auto t = Clock::now();
        if (t - last_frame_ >= kFramePeriod)
            publish_frame(t);
        if (t - last_stats_ >= kStatsPeriod)
            publish_stats(t);
    }

    {
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied first and the lock released, because stop_recording() takes mutex_ itself and
            // std::mutex is not recursive.
            reason = end_reason_;
        }
        stop_recording(reason);
    }
    CloseReport report;
    report.lines = live_.lines;
    report.bytes = live_.bytes;
    if (open_) {
        // The bytes still in the ring buffer must be asked for before the device is closed; a
        // negative result counts as 0.
        report.bytes_left = std::max(ls_getpipe(nullptr, 0), 0);
        report.close_result = ls_closedevice();
        open_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    close_report_ = report;
}

bool CameraWorker::open_first()
{
    // Without --pixels the line length is the camera file's, known once the camera is open:
    // the automatic transfer length is chosen again for it then.
    auto transfer = kelvane_tool::transfer_length_before_open(options_.packet_length, 0,
                                                              2 * (options_.pixels > 0 ? options_.pixels : kGuessPixels));
    // The library needs a transfer length before any camera is open. A line is 2 bytes a sample,
    // so without a given length the guess is for 2 * 2048 = 4096 bytes.
    ls_initialize(options_.fifo_size, transfer.length);
    kelvane_tool::CameraSelection selection;
    selection.index = options_.index;
    selection.serial = options_.serial;
    selection.by_serial = options_.by_serial;
    // Tells the handler whether there is a device to close.
    bool opened = false;
    try {
        int index = kelvane_tool::open_camera(selection);
        opened = true;
        read_camera_file(index);
        // Done after read_camera_file(), which sets pixels_. If the length changes, the camera is
        // opened again and may have another index, so open_at() must use the new one.
        if (kelvane_tool::transfer_length_after_open(transfer, 2 * pixels_))
            index = kelvane_tool::open_camera_again(selection, transfer.length);
        transfer_ = transfer.describe();
        transfer_length_ = transfer.length;
        open_at(index);
    } catch (const std::exception& e) {
        // No exception may leave the thread's function, so the text is kept, with whether it was a
        // usage error, for start() to throw the matching type.
        std::lock_guard<std::mutex> lock(mutex_);
        open_error_ = e.what();
        open_usage_error_ = dynamic_cast<const kelvane_tool::UsageError*>(&e) != nullptr;
        if (opened)
            ls_closedevice();
        open_ = false;
        return false;
    }
    // Kept for the whole run: try_reconnect() accepts only a camera with this serial number, and
    // recordings are named after it.
    serial_ = info_.serial;
    return true;
}

// The camera file of the camera just opened (or --camera-file), and the line length.
void CameraWorker::read_camera_file(int index)
{
    // size_for() comes before set_camera(), which is given the new pixels_.
    const auto file = kelvane_tool::camera_file_for(index, options_.camera_file);
    size_for(kelvane_tool::pixels_for(options_.pixels, file, "view"));
    // A null serial number is passed on as an empty one, since a string must not be built from a
    // null pointer.
    const char* serial = ls_getserialnumber(index);
    processing_.set_camera(serial ? serial : "", static_cast<std::size_t>(pixels_), file);
    std::lock_guard<std::mutex> lock(mutex_);
    axis_json_ = processing_.axis_json();
}

// After a successful open of the listed camera at index.
bool CameraWorker::open_at(int index)
{
    open_ = true;
    read_camera_info(index);
    read_settings();
    // Drops a part of a line left from before a loss; its bytes would otherwise be joined to the
    // new stream and shift every following line.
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
    info.pixels = pixels_;
    info.transfer = transfer_;
    unsigned short type = 0, word2 = 0;
    // If the sensor head does not answer, the type keeps its default and limits_known is not set.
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
    // info_ is the thread's own copy, read without the lock; camera_ is the copy handed to the
    // server.
    info_ = info;
    std::lock_guard<std::mutex> lock(mutex_);
    camera_ = info;
}

// Reads the settings back from the camera instead of trusting what was sent, then brings
// everything that depends on them up to date.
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
    {
        // The lock ends with this block, because start_take() and rebuild_chains() below publish
        // and so take mutex_ themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = s;
    }
    // A dark or reference being taken starts again with lines of the new settings.
    if (take_.chain)
        start_take(take_.reference, take_.lines);
    // Must come before rebuild_chains(), which builds the chains from what processing_ knows.
    processing_.set_settings(s);
    rebuild_chains();
}

// The chains of what is shown, after any change of the processing, its dark or reference,
// or the settings they are held against.
void CameraWorker::rebuild_chains()
{
    // The curves and the waterfall rows get the same options, so both show the same quantity.
    const auto options = processing_.shown_chain();
    shown_ = kelvane_spectra::ProcessingChain(options);
    rows_.set_chain(options);
    publish_processing();
}

void CameraWorker::publish_processing()
{
    nlohmann::json status = processing_.status_json(mean_.length());
    status["taking"] = take_.chain ? nlohmann::json{{"what", take_.reference ? "reference" : "dark"},
                                                     {"lines", take_.lines},
                                                     {"done", take_.chain->lines()}}
                                   : nlohmann::json(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    processing_json_ = std::move(status);
}

void CameraWorker::run_commands()
{
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The whole queue is taken at once and run without the lock, since the work itself locks
        // mutex_. Commands run in the order queued; those added meanwhile wait for the next round.
        work.swap(commands_);
    }
    for (auto& w : work)
        w();
}

void CameraWorker::read_stream()
{
    const int waiting = ls_waitforpipe(kWaitMs);
    const auto now = Clock::now();
    // No data and an error are treated alike: check_idle() finds out whether the camera is still
    // there.
    if (waiting <= 0) {
        check_idle(now);
        return;
    }
    arrival_ms_ = wall_clock_ms();
    // The share of the ring buffer in use: 262144 bytes waiting in a buffer of 1048576 give 0.25.
    live_.ring_fill = static_cast<double>(waiting) / options_.fifo_size;
    live_.ring_peak_fill = std::max(live_.ring_peak_fill, live_.ring_fill);
    // With 3000000 bytes waiting, 1048576 are taken now and the rest in later rounds.
    const int want = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(waiting), buffer_.size()));
    const int got = std::max(ls_getpipe(buffer_.data(), want), 0);
    live_.bytes += static_cast<std::uint64_t>(got);
    last_data_ = last_probe_ = now;
    if (live_.state != StreamState::streaming)
        set_state(StreamState::streaming);
    // The recording gets the bytes as they came, before they are cut into lines.
    feed_recording(static_cast<std::size_t>(got));
    assembler_.feed(buffer_.data(), static_cast<std::size_t>(got),
                    [&](const std::uint16_t* samples) { on_line(samples, now); });
}

void CameraWorker::on_line(const std::uint16_t* samples, Clock::time_point)
{
    // latest_ and the assembler are sized together in size_for(), so the line holds as many
    // samples as are copied here.
    std::memcpy(latest_.data(), samples, sizeof(std::uint16_t) * latest_.size());
    mean_.add(samples);
    // live_.lines is still the number of lines before this one, so it serves as this line's index
    // counted from 0. The mark applies to one line and is cleared at once.
    rows_.add(samples, live_.lines, mark_next_line_);
    mark_next_line_ = false;
    ++live_.lines;
    if (take_.chain)
        add_to_take(samples);
}

// ---- darks and references ----

// Lines already in the ring buffer or in the transfer under way were begun before the
// request; they are skipped, and one more (the line being exposed).
std::uint64_t CameraWorker::lines_under_way() const
{
    const auto stored = static_cast<std::uint64_t>(std::max(ls_getpipe(nullptr, 0), 0));
    const auto in_transfer = static_cast<std::uint64_t>(std::max(transfer_length_, KELVANE_MIN_PACKET_LENGTH));
    const std::uint64_t line_bytes = 2ull * static_cast<std::uint64_t>(pixels_);
    // Rounded up to whole lines, plus the one being exposed. With 2048 pixels a line has 4096
    // bytes; 10000 bytes stored and 4096 in transfer are 14096, which makes 4 lines, so 5 are
    // skipped.
    return (stored + in_transfer + line_bytes - 1) / line_bytes + 1;
}

// One at a time: a dark asked for while a reference is taken (or the other way round) waits
// for it; one of the kind being taken starts it again.
void CameraWorker::start_take(bool reference, int lines)
{
    if (take_.chain && take_.reference != reference) {
        take_.waiting.emplace_back(reference, lines);
        return;
    }
    take_.reference = reference;
    take_.lines = std::max(lines, 1);
    // Nothing needs skipping while the camera is lost: after a reconnect read_settings() starts
    // the take again and counts the lines then.
    take_.skip = open_ ? lines_under_way() : 0;
    // Replaces a chain already running, so lines added so far are discarded and never mixed with
    // the new ones.
    take_.chain.emplace(reference ? processing_.reference_chain() : processing_.dark_chain());
    publish_processing();
}

void CameraWorker::add_to_take(const std::uint16_t* samples)
{
    // Skipped lines do not count towards the number asked for.
    if (take_.skip > 0) {
        --take_.skip;
        return;
    }
    take_.chain->add_line(samples);
    if (take_.chain->lines() >= static_cast<std::size_t>(take_.lines))
        end_take();
}

void CameraWorker::end_take()
{
    const kelvane_spectra::Spectrum spectrum = take_.chain->finish();
    // Cleared before rebuild_chains(), so the published status no longer shows a take, and before
    // next_take(), which does nothing while a chain exists.
    take_.chain.reset();
    if (take_.reference)
        processing_.keep_reference(spectrum);
    else
        processing_.keep_dark(spectrum);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keep_values(take_.reference ? reference_ : dark_, spectrum, live_.lines);
    }
    rebuild_chains();
    next_take();
}

void CameraWorker::next_take()
{
    if (take_.chain || take_.waiting.empty())
        return;
    // A copy, not a reference: pop_front() destroys the element.
    const auto [reference, lines] = take_.waiting.front();
    take_.waiting.pop_front();
    start_take(reference, lines);
}

// ---- recording ----

// kelvane-SERIAL-YYYYmmdd-HHMMSS.h5 in the record folder (UTC), with -2, -3, ... when a
// file of that name exists: the server names the file, never the page.
std::string CameraWorker::recording_path() const
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const std::string dir = options_.record_dir.empty() ? "." : options_.record_dir;
    const std::string stem = dir + "/kelvane-" + file_name_part(serial_) + "-" + stamp;
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const std::string path = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".h5";
        struct stat st {};
        // lstat does not follow links, so a link whose target is gone still counts as a used name.
        // The second file of a second gets "-2"; after "-100" the Failure below becomes the error
        // answer in start_recording().
        if (::lstat(path.c_str(), &st) != 0)
            return path;
    }
    throw kelvane_tool::Failure("no free file name for " + stem + ".h5");
}

// The capture's metadata, as `kelvane capture` writes it; the stream goes on for the view
// while the camera is asked.
nlohmann::ordered_json CameraWorker::recording_metadata(const std::string& start_time)
{
    // Reading between the requests keeps the ring buffer from filling up meanwhile. Such a read
    // can lose the camera, so open_ is tested each time and again by start_recording() afterwards.
    kelvane_tool::Report report = kelvane_tool::read_camera_report(ls_currentdeviceindex(), [this] {
        if (open_)
            read_stream();
    });
    report.section("capture");
    report.add("pixels", static_cast<unsigned>(pixels_));
    report.add("packet_length", static_cast<unsigned>(transfer_length_));
    report.add_text("packet_length_choice", transfer_);
    report.add("ring_buffer_size", static_cast<unsigned>(options_.fifo_size));
    report.add_text("start_time", start_time);
    report.add_text("library_version", kelvane_tool::library_version_text());
    report.add_text("tool_version", kelvane_tool::tool_version());
    report.add_text("recorded_by", "kelvane view");
    return report.json();
}

// Runs on the camera's thread. Each refusal leaves a recording already running as it is.
Answer CameraWorker::start_recording()
{
    if (recorder_)
        return {409, {{"error", "already recording to " + recording_.file}}};
    if (!options_.recorder)
        return {501, {{"error", "this view cannot record"}}};
    if (!open_)
        return {503, {{"error", "the camera is lost: nothing to record"}}};
    std::string path;
    try {
        path = recording_path();
        auto recorder = options_.recorder(path, pixels_, processing_.recording_spectra(mean_.length()));
        recorder->begin(recording_metadata(kelvane_tool::utc_timestamp_now()));
        // Set only once begin() has succeeded, so a failure leaves no recorder behind, and lines
        // read while the metadata was collected do not go to the file.
        recorder_ = std::move(recorder);
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        recording_.error = e.what();
        return {500, {{"error", std::string("cannot record: ") + e.what()}}};
    }
    if (!open_) {  // lost while the metadata was read
        // lose_camera() ran before recorder_ was set and so could not finish this recording; it is
        // finished here.
        stop_recording("camera lost");
        return {503, {{"error", "the camera was lost as the recording began"}}};
    }
    // The file starts with the next whole line.
    const std::size_t pending = assembler_.pending_bytes();
    // Skips the rest of a line already begun. With 2048 pixels and 1000 bytes pending, 4096 - 1000
    // = 3096 bytes are skipped; with none pending, none are.
    record_skip_ = pending ? 2u * static_cast<std::size_t>(pixels_) - pending : 0;
    recorded_bytes_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole state, so the error and line count of an earlier recording are gone.
    recording_ = RecordingState{true, path, 0, ""};
    return {200, {{"recording", true}, {"file", path}}};
}

void CameraWorker::feed_recording(std::size_t got)
{
    if (!recorder_)
        return;
    // The skip may span several reads: with 3096 to skip and 1000 read, nothing is written and
    // 2096 remain.
    const std::size_t skip = std::min(record_skip_, got);
    record_skip_ -= skip;
    if (got > skip) {
        recorder_->take(buffer_.data() + skip, got - skip, arrival_ms_ / 1000.0);
        recorded_bytes_ += got - skip;
    }
    if (recorder_->failed())
        stop_recording("write error");
}

// Does nothing without a recorder, so run() and lose_camera() call it unconditionally. It takes
// mutex_, so callers must not hold it.
void CameraWorker::stop_recording(const std::string& end_reason)
{
    if (!recorder_)
        return;
    const RecordEnd end = recorder_->finish(end_reason);
    recorder_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    recording_.active = false;
    // The recorder's own count replaces the one publish_stats() works out from the bytes. The file
    // name stays, so the answer to a stop request can still give it.
    recording_.lines_written = end.lines;
    recording_.error = end.written ? "" : end.description;
}

void CameraWorker::check_idle(Clock::time_point now)
{
    // Silence alone does not mean a lost camera: it is asked for its status every 500 ms, and only
    // a failed answer counts as a loss.
    if (now - last_probe_ >= kProbeAfter) {
        last_probe_ = now;
        unsigned char status = 0;
        const int rc = ls_ep6stat(&status, kTimeoutMs);
        if (rc != 0) {
            lose_camera(describe("the camera stopped answering", rc));
            return;
        }
    }
    // An answering camera that sends nothing for 2 seconds is stalled; read_stream() sets it back
    // to streaming with the next data.
    if (now - last_data_ >= kStalledAfter && live_.state != StreamState::stalled)
        set_state(StreamState::stalled);
}

void CameraWorker::lose_camera(const std::string& why)
{
    // Finishes the file with the lines received so far. A reconnect does not resume the recording.
    stop_recording("camera lost");
    ls_closedevice();
    open_ = false;
    live_.last_error = why;
    live_.ring_fill = 0;
    set_state(StreamState::lost);
    // Makes the first attempt to reconnect wait a full kReconnectPeriod.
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
    // A failed attempt is not reported; last_error keeps the reason for the loss, and the next
    // period tries again.
    if (kelvane_tool::open_selected(same) != 0)
        return;
    open_at(ls_currentdeviceindex());
    ++live_.reconnects;
    live_.last_error.clear();
    if (applied_.any())
        restore_settings();
    // Taken afresh, since opening and restoring take time that must not count as silence of the
    // camera.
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
    // A copy, so that force does not stay set in applied_.
    kelvane_tool::SettingsChange again = applied_;
    again.force = true;  // each was held against the sensor's limits when first applied
    try {
        applied = kelvane_tool::apply_settings(again);
        problem = not_held(applied);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // Marked after a failure too, as some of the settings may have taken effect.
    mark_next_line_ = true;
    read_settings();
    // "failed" stays until apply_now() has a change accepted without a refusal, which clears it.
    live_.restore_state = problem.empty() ? "restored" : "failed";
    live_.restore_message = problem.empty()
                                ? "settings restored after reconnect: " + applied_list(applied)
                                : "settings NOT restored after reconnect: " + problem;
}

// Changes only the thread's own copy; the server sees it with the next publish_stats().
void CameraWorker::set_state(StreamState state)
{
    live_.state = state;
}

void CameraWorker::publish_frame(Clock::time_point now)
{
    // Set even when there is nothing new, so the check is repeated a full period later and not in
    // each round of the loop.
    last_frame_ = now;
    if (live_.lines == lines_at_frame_)
        return;  // nothing new to show
    lines_at_frame_ = live_.lines;
    auto frame = std::make_shared<Frame>();
    frame->sequence = ++frame_sequence_;
    frame->last_line = live_.lines - 1;
    frame->arrival_ms = arrival_ms_;
    frame->average = mean_.length();
    frame->quantity = processing_.shown();
    frame->unit = processing_.unit();
    const kelvane_spectra::Spectrum latest = shown_.process(latest_.data(), 1);
    // The mean is worked out again for each frame from the raw lines in the window, so a changed
    // chain or dark applies to all of them at once.
    for (int back = mean_.lines() - 1; back >= 0; --back)
        shown_.add_line(mean_.line_back(back));
    const kelvane_spectra::Spectrum mean = shown_.finish();
    frame->latest = shown_values(latest);
    frame->latest_saturated = latest.saturated;
    frame->mean = shown_values(mean);
    frame->mean_saturated = mean.saturated;
    frame->peaks = processing_.find_peaks(mean);
    frame->rows = rows_.take_rows();
    // Both files are built before the lock is taken, from the same spectra as the frame, so what
    // is saved agrees with what is shown.
    auto saved_mean = processing_.spectrum_file(mean, mean_.lines());
    auto saved_latest = processing_.spectrum_file(latest, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    saved_mean_ = std::move(saved_mean);
    saved_latest_ = std::move(saved_latest);
    if (pending_frame_) {
        // The server has not taken the last frame: keep its rows.
        auto& older = pending_frame_->rows;
        // Rows stay in order: a and b still pending and a new c give a, b, c. Everything else in
        // the frame comes from the newer one.
        older.insert(older.end(), std::make_move_iterator(frame->rows.begin()),
                     std::make_move_iterator(frame->rows.end()));
        frame->rows.swap(older);
    }
    pending_frame_ = std::move(frame);
}

void CameraWorker::publish_stats(Clock::time_point now)
{
    last_stats_ = now;
    // Rates are differences over at least a second: 900 lines in 1.2 s give 750 a second. Until
    // the first period is over they keep their initial value.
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
    if (take_.chain)
        publish_processing();  // how far the dark or reference is
    std::lock_guard<std::mutex> lock(mutex_);
    // Whole lines only: 10000 bytes at 2048 pixels are 2 lines.
    if (recorder_)
        recording_.lines_written = recorded_bytes_ / (2u * static_cast<std::uint64_t>(pixels_));
    // Lets a reader of the statistics see that the dark has changed without copying its values.
    live_.dark_version = dark_.version;
    stats_ = live_;
}

// Waits for the work to finish. It must not be called on the camera's thread, which would then
// wait for itself. False means that the work was not queued or was not done in time; a timeout
// does not withdraw it.
bool CameraWorker::run_on_camera_thread(std::function<void()> work)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared by both sides, because after a timeout the caller returns while the work may still
    // run and set it.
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

// True means only that the work was queued. It is refused before start(), after a failed opening
// and once a stop was requested.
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
    // Says that the camera's thread answered, even if the answer is a lost camera or a refusal.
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
    // Accepted settings are remembered even if another one was refused, so restore_settings()
    // sends exactly what the camera took.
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
    // What was read back from the camera, not what was asked.
    r.settings = settings_;
    return r;
}

// ---- the server's side ----

FramePtr CameraWorker::take_frame()
{
    // Empties pending_frame_, so publish_frame() has no older rows to merge next time. The result
    // is null when no frame was made since the last call.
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

DarkReference CameraWorker::reference() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reference_;
}

nlohmann::json CameraWorker::spectra_status() const
{
    // One lock for all three parts, so they are taken at the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"axis", axis_json_},
            {"processing", processing_json_},
            {"recording", {{"active", recording_.active}, {"file", recording_.file},
                           {"lines_written", recording_.lines_written}, {"error", recording_.error}}}};
}

std::optional<kelvane_spectra::SpectrumFile> CameraWorker::spectrum(bool latest) const
{
    // The spectra belong to the last frame made, whether or not the server has taken it.
    std::lock_guard<std::mutex> lock(mutex_);
    return latest ? saved_latest_ : saved_mean_;
}

SettingsResult CameraWorker::apply(const SettingsChange& change)
{
    // Shared with the queued work, which may still write to it after a timeout has made this call
    // return; change is captured by value for the same reason.
    auto result = std::make_shared<SettingsResult>();
    if (!run_on_camera_thread([this, change, result] { *result = apply_now(change); }))
        return not_answered();
    return *result;
}

// done is called on the camera's thread, where it holds up reading for as long as it runs, or
// directly on the caller's thread when the work is refused.
void CameraWorker::apply_async(const SettingsChange& change, std::function<void(const SettingsResult&)> done)
{
    if (!queue_on_camera_thread([this, change, done] { done(apply_now(change)); }))
        done(not_answered());
}

void CameraWorker::set_average(int lines)
{
    // Returns at once; if the queue refuses the work, the request is dropped without notice.
    queue_on_camera_thread([this, lines] {
        mean_.set_length(lines);
        live_.average = mean_.length();
        publish_processing();
    });
}

void CameraWorker::take_dark(int lines)
{
    // Returns before a line is taken; progress appears as "taking" in the processing status.
    queue_on_camera_thread([this, lines] { start_take(false, lines); });
}

void CameraWorker::take_reference(int lines)
{
    queue_on_camera_thread([this, lines] { start_take(true, lines); });
}

void CameraWorker::clear_dark()
{
    queue_on_camera_thread([this] { drop_held(false); });
}

void CameraWorker::clear_reference()
{
    queue_on_camera_thread([this] { drop_held(true); });
}

void CameraWorker::drop_held(bool reference)
{
    if (take_.chain && take_.reference == reference) {
        // Clearing also cancels a take of the same kind under way and lets a waiting one start. A
        // take of the other kind goes on.
        take_.chain.reset();
        next_take();
    }
    if (reference)
        processing_.clear_reference();
    else
        processing_.clear_dark();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clear_values(reference ? reference_ : dark_);
    }
    rebuild_chains();
}

void CameraWorker::set_processing(const ProcessingRequest& request, std::optional<int> average, AnswerSink answer)
{
    const bool queued = queue_on_camera_thread([this, request, average, answer] {
        std::string problem;
        // A refused request changes nothing here: the average is set only after the processing was
        // accepted.
        if (!processing_.apply(request, problem)) {
            answer({409, {{"error", problem}}});
            return;
        }
        if (average) {
            mean_.set_length(*average);
            live_.average = mean_.length();
        }
        // Also publishes processing_json_, so the answer below already holds the new processing
        // and average.
        rebuild_chains();
        std::lock_guard<std::mutex> lock(mutex_);
        // Called with mutex_ held, so the sink must not call back into a method that locks it,
        // such as stats() or record().
        answer({200, {{"processing", processing_json_}}});
    });
    if (!queued)
        answer({503, {{"error", "the camera's thread has ended"}}});
}

void CameraWorker::record(bool start, AnswerSink answer)
{
    const bool queued = queue_on_camera_thread([this, start, answer] {
        if (start) {
            answer(start_recording());
            return;
        }
        // Also the answer when the recording has already ended by itself, after a write error or a
        // lost camera.
        if (!recorder_) {
            answer({409, {{"error", "not recording"}}});
            return;
        }
        stop_recording("complete");
        // Locked only after stop_recording(), which takes mutex_ itself. The answer is again given
        // under the lock, with the same limit on what the sink may call.
        std::lock_guard<std::mutex> lock(mutex_);
        answer({200, {{"recording", false}, {"file", recording_.file}, {"lines_written", recording_.lines_written},
                      {"error", recording_.error}}});
    });
    if (!queued)
        answer({503, {{"error", "the camera's thread has ended"}}});
}

} // namespace kelvane_view
