/*
 * Implements a live GStreamer push source that packs a camera's byte stream into GRAY16_LE frames.
 * Start copies the properties into the stream state, opens the camera, settles line length and
 * transfer length, and fixes the frame layout. Create then fills one pending buffer from the
 * library's ring buffer, over several calls if a flush interrupts it, and hands it on with time
 * stamp and line index. Properties and the fields that other threads read are guarded by the
 * object lock, while the flushing flag is atomic. Stop, a failed start and finalize share one
 * teardown, end_stream.
 */
#include "KelvaneSrc.h"

#include "CameraFileLength.h"
#include "FrameLayout.h"
#include "ProcessCamera.h"
#include "TransferLength.h"
#include "kelvane.h"

#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <optional>
#include <string>

GST_DEBUG_CATEGORY_STATIC(kelvane_src_debug);
#define GST_CAT_DEFAULT kelvane_src_debug

namespace {

using Clock = std::chrono::steady_clock;
using kelvane_gst::Outcome;

// Also bounds how soon a flush takes effect, because fill_frame looks at the flag only between
// reads.
constexpr unsigned int kWaitMs = 50;                        // one wait for line data (the lock is held)
constexpr auto kProbeAfter = std::chrono::milliseconds(500);  // without data, then ask the camera
constexpr int kDefaultPixels = 2048;                        // without the property and a camera file
constexpr int kDefaultLines = 256;
// 33554432 bytes, which is 8192 lines of 2048 two-byte samples.
constexpr int kDefaultFifoSize = 32 << 20;  // 0.6 s at the full USB 2.0 rate
constexpr int kMaxLinesPerFrame = 1 << 16;
constexpr int kMaxPixels = 1 << 16;
constexpr int kMinFifoSize = 1 << 20;
constexpr int kMaxFifoSize = 1 << 30;
constexpr int kMaxPacketLength = 1 << 24;
const kelvane_gst::TransferLimits kTransfers;  // the library's minimum, the bulk packet size
constexpr double kTransferTimeoutSeconds = 1.0;  // the library's, per bulk transfer

// GObject reserves property id 0, so the real ids start at 1.
enum {
    PROP_0,
    PROP_SERIAL,
    PROP_PIXELS,
    PROP_LINES_PER_FRAME,
    PROP_INTEGRATION_TIME,
    PROP_LINE_RATE,
    PROP_FIFO_SIZE,
    PROP_PACKET_LENGTH,
};

// What the properties say; read under the object lock.
struct Settings {
    std::string serial;
    int pixels = 0;                   // 0: the camera file's, else kDefaultPixels
    int lines = kDefaultLines;
    unsigned int integration_us = 0;  // 0: the camera's own
    double line_rate = 0;             // 0: one line per integration time
    int fifo_size = kDefaultFifoSize;
    int packet_length = 0;            // 0: from the line rate
};

// Lines per second that the settings lead to expect: the line rate given, else one line per
// integration time (given, or the camera's own); 0 when neither is known.
double expected_line_rate(const Settings& s, unsigned int camera_integration_us)
{
    // A given line rate wins over both integration times. With none given, 5000 us leads to 1e6 /
    // 5000 = 200 lines per second. The zero test keeps an unknown time from becoming a division by
    // zero.
    if (s.line_rate > 0)
        return s.line_rate;
    const unsigned int us = s.integration_us ? s.integration_us : camera_integration_us;
    return us ? 1e6 / us : 0;
}

// The running state, reset at start; the streaming thread's from then on, except where noted.
struct Stream {
    kelvane_gst::ProcessCamera camera;  // its calls take the library's lock, from any thread
    std::atomic<bool> flushing{false};  // set by unlock from any thread
    Settings settings;                  // as they were at start, with the line length found; under the
                                        // object lock while running
    int packet_length = 0;
    double line_rate = 0;               // expected; under the object lock
    bool running = false;               // from start to stop; under the object lock
    GstVideoInfo info;
    std::optional<kelvane_gst::FrameLayout> layout;
    // Owned here until create hands it downstream; end_stream drops the reference if the frame was
    // never finished.
    GstBuffer* pending = nullptr;  // the frame being filled, kept across calls of create
    std::size_t filled = 0;        // its stream bytes so far
    // Running time at which the frame's first line was complete; it becomes the buffer's PTS.
    GstClockTime first_line_time = GST_CLOCK_TIME_NONE;
    guint64 next_line = 0;         // index of the frame's first line
    Clock::time_point last_data;
    Clock::time_point last_probe;
};

} // namespace

// GObject allocates the instance itself and runs no C++ constructors, so the C++ state sits behind
// pointers that init creates and finalize deletes.
struct _GstKelvaneSrc {
    GstPushSrc parent;
    Settings* settings;  // the properties, under the object lock
    Stream* stream;
};

// Besides the type function, the macro defines gst_kelvane_src_parent_class, through which query
// and finalize reach the base class.
G_DEFINE_TYPE(GstKelvaneSrc, gst_kelvane_src, GST_TYPE_PUSH_SRC)

namespace {

// The upper bounds 65536 equal kMaxPixels and kMaxLinesPerFrame (1 << 16). Change them together,
// since the caps that caps_for builds have to stay within this template.
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("video/x-raw, format = (string) GRAY16_LE, "
                                            "width = (int) [ 1, 65536 ], height = (int) [ 1, 65536 ], "
                                            "framerate = (fraction) [ 0/1, MAX ]"));

// Copies the whole struct under the lock, so the caller can work on it without holding the lock
// and never sees a serial half replaced by set_property.
Settings settings_of(GstKelvaneSrc* self)
{
    GST_OBJECT_LOCK(self);
    Settings s = *self->settings;
    GST_OBJECT_UNLOCK(self);
    return s;
}

std::string name_of(GstKelvaneSrc* self)
{
    // gst_object_get_name returns a copy that the caller has to free.
    gchar* name = gst_object_get_name(GST_OBJECT(self));
    std::string text = std::string("Element ") + (name ? name : "kelvanesrc");
    g_free(name);
    return text;
}

// The caps of the settings; any width while the line length waits for the camera file.
GstCaps* caps_for(const Settings& s)
{
    // Without a line rate the frame rate stays 0/1, which GStreamer reads as variable. At 25600
    // lines per second and 256 lines per frame it becomes 100/1.
    gint num = 0, den = 1;
    if (s.line_rate > 0)
        gst_util_double_to_fraction(s.line_rate / s.lines, &num, &den);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY16_LE", nullptr);
    if (s.pixels > 0)
        gst_caps_set_simple(caps, "width", G_TYPE_INT, s.pixels, nullptr);
    else
        gst_caps_set_simple(caps, "width", GST_TYPE_INT_RANGE, 1, kMaxPixels, nullptr);
    gst_caps_set_simple(caps, "height", G_TYPE_INT, s.lines, "framerate", GST_TYPE_FRACTION, num, den, nullptr);
    return caps;
}

// The transfer length for the line rate: the property, or the automatic choice.
int packet_length_for(const Settings& s, double line_rate)
{
    if (s.packet_length > 0)
        return std::max(s.packet_length, kTransfers.minimum);  // the library's stream never transfers less
    if (line_rate <= 0)
        return KELVANE_DEFAULT_PACKET_LENGTH;
    // Two bytes per sample: 10000 lines per second of 2048 pixels make 40960000 bytes per second.
    // The line length has to be known here, which is why open_camera fills in a default for its
    // first guess.
    return kelvane_gst::transfer_length_for(line_rate * 2.0 * s.pixels, s.fifo_size, kTransfers);
}

// Running time is clock time minus base time. Without a clock there is no time to give, and a
// clock not yet past the base time yields 0, because the unsigned subtraction would wrap to a huge
// value.
GstClockTime running_time_now(GstElement* element)
{
    GstClock* clock = gst_element_get_clock(element);
    if (!clock)
        return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(element);
    return now > base ? now - base : 0;
}

// The line length: the property, else the camera file of the open camera, else the default.
// False, with the error posted, for a camera file that cannot be read or is damaged.
bool find_line_length(GstKelvaneSrc* self, Stream& st)
{
    // The property spares the file lookup altogether, so a damaged camera file cannot stop a start
    // that gives pixels. Otherwise the camera must already be open, as the serial comes from its
    // facts and not from the property, which may be empty.
    if (st.settings.pixels > 0)
        return true;
    const std::string serial = st.camera.facts().serial;
    const auto file = kelvane_gst::CameraFileLength::find(serial, kMaxPixels);
    if (!file.error.empty()) {
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("The camera file of %s: %s", serial.c_str(), file.error.c_str()),
                          ("give the pixels property to use the camera without it"));
        return false;
    }
    const int pixels = file.pixels ? file.pixels : kDefaultPixels;
    const char* origin = file.pixels ? file.path.c_str()
                         : file.path.empty() ? "no camera file, the default"
                                             : "the camera file has none, the default";
    GST_INFO_OBJECT(self, "%d pixels per line: %s", pixels, origin);
    // caps_settings_of copies these settings from other threads under the same lock.
    GST_OBJECT_LOCK(self);
    st.settings.pixels = pixels;
    GST_OBJECT_UNLOCK(self);
    return true;
}

// Opens the camera with the settings' ring buffer and a transfer length for the expected
// line rate, and finds the line length. When only the camera knows its integration time, and
// so the line rate, or only its file the line length, the camera is opened once more with
// the length for them, before any line is handed on.
bool open_camera(GstKelvaneSrc* self, Stream& st)
{
    // s refers to st.settings and is no copy, so after find_line_length s.pixels holds the length
    // found. guess is a copy, and its default length never reaches the stream's settings.
    const Settings& s = st.settings;
    Settings guess = s;
    if (guess.pixels <= 0)
        guess.pixels = kDefaultPixels;
    // The camera's own integration time is not known before it is open, so 0 is passed for it.
    // With neither property set the expected rate is 0 and the first open uses
    // KELVANE_DEFAULT_PACKET_LENGTH.
    st.packet_length = packet_length_for(guess, expected_line_rate(s, 0));
    Outcome opened = st.camera.open({name_of(self), s.serial, s.fifo_size, st.packet_length});
    if (!opened.ok()) {
        // A camera that is already active is reported as BUSY, so that an application can tell it
        // from one that cannot be opened.
        if (opened.code == KQ_ERR_DEVICE_ACTIVE)
            GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("%s", opened.message.c_str()), ("code %d", opened.code));
        else
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", opened.message.c_str()), ("code %d", opened.code));
        return false;
    }
    if (s.integration_us) {
        const Outcome set = st.camera.set_integration_time(s.integration_us);
        if (!set.ok()) {
            GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", set.message.c_str()), ("code %d", set.code));
            return false;
        }
    }
    if (!find_line_length(self, st))
        return false;
    // Worked out again now that the camera can be asked. If it reports 5000 us and has 2048
    // pixels, 200 lines per second make 819200 bytes per second, and the transfer length follows
    // from that.
    st.line_rate = expected_line_rate(s, st.camera.facts().integration_us);
    const int wanted = packet_length_for(s, st.line_rate);
    // A first guess that already fits saves the second open. The new length is stored before
    // reopen, so later messages and the checks in warn_about_transfer_length use the value in
    // force.
    if (wanted != st.packet_length) {
        GST_INFO_OBJECT(self, "integration time %u us, %d pixels: opening again with %d-byte transfers",
                        st.camera.facts().integration_us, s.pixels, wanted);
        st.packet_length = wanted;
        opened = st.camera.reopen(wanted);
        if (!opened.ok()) {
            GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", opened.message.c_str()), ("code %d", opened.code));
            return false;
        }
    }
    return true;
}

// Only warns, and the start goes on. As an example, 10 lines per second of 2048 pixels give 40960
// bytes per second, so a 65536-byte transfer needs 1.6 s and exceeds the 1 s limit. An unknown
// line rate skips this check, but not the one for whole packets.
void warn_about_transfer_length(GstKelvaneSrc* self, const Stream& st)
{
    const double bytes_per_second = st.line_rate * 2.0 * st.settings.pixels;
    if (st.line_rate > 0 && kelvane_gst::fill_time(st.packet_length, bytes_per_second) > kTransferTimeoutSeconds) {
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("At %.3g lines per second a %d-byte transfer takes longer than the library's "
                             "1 s transfer time-out to fill: transfers time out and their lines are lost.",
                             st.line_rate, st.packet_length),
                            (nullptr));
    }
    if (st.packet_length % kTransfers.packet != 0) {
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("packet-length %d is not a multiple of the bulk endpoint's 512-byte packets: a camera "
                             "that sends full packets overruns each transfer, and such transfers are dropped.",
                             st.packet_length),
                            (nullptr));
    }
}

// The frame's layout: rows of the video format (padded to 4 bytes) holding the stream's lines.
void lay_out_frames(Stream& st)
{
    const Settings& s = st.settings;
    // The video format sets the stride, so it has to be filled in before the layout. 2047 pixels
    // make 4094 stream bytes in rows of 4096, whereas 2048 pixels need no padding and a read may
    // run across lines.
    gst_video_info_set_format(&st.info, GST_VIDEO_FORMAT_GRAY16_LE, s.pixels, s.lines);
    st.layout.emplace(2 * static_cast<std::size_t>(s.pixels), GST_VIDEO_INFO_PLANE_STRIDE(&st.info, 0),
                      static_cast<std::size_t>(s.lines));
}

// Runs after a failed start, from stop and again from finalize, so it has to cope with being
// repeated: setting pending to null keeps a second call from dropping the same reference twice.
// running is cleared first, so that caps and latency queries turn away from the stream before the
// camera closes.
void end_stream(GstKelvaneSrc* self)
{
    Stream& st = *self->stream;
    GST_OBJECT_LOCK(self);
    st.running = false;
    GST_OBJECT_UNLOCK(self);
    st.camera.close();
    if (st.pending)
        gst_buffer_unref(st.pending);
    st.pending = nullptr;
}

gboolean kelvane_src_start(GstBaseSrc* base)
{
    auto* self = GST_KELVANE_SRC(base);
    Stream& st = *self->stream;
    // Works on a copy taken once, so property changes made during the run do not disturb the frame
    // size; they count from the next start.
    st.settings = settings_of(self);
    st.filled = 0;
    st.next_line = 0;
    st.flushing.store(false);
    if (!open_camera(self, st)) {
        // Some failures come after the camera was opened, for instance a damaged camera file, so
        // the teardown is needed here too.
        end_stream(self);
        return FALSE;
    }
    lay_out_frames(st);
    warn_about_transfer_length(self, st);
    const auto facts = st.camera.facts();
    GST_INFO_OBJECT(self, "camera %s, sensor %s, integration time %u us, %d-byte transfers, ring buffer %d bytes",
                    facts.serial.c_str(), facts.sensor_name.c_str(), facts.integration_us, st.packet_length,
                    st.settings.fifo_size);
    // Starts the probe interval now, which gives the camera the full 500 ms to deliver before it
    // is first asked.
    st.last_data = st.last_probe = Clock::now();
    // Set last, once line length and line rate are final, because from here on get_caps and the
    // latency query answer from the stream's settings.
    GST_OBJECT_LOCK(self);
    st.running = true;
    GST_OBJECT_UNLOCK(self);
    return TRUE;
}

gboolean kelvane_src_stop(GstBaseSrc* base)
{
    auto* self = GST_KELVANE_SRC(base);
    Stream& st = *self->stream;
    // The ring buffer's figures are read before end_stream closes the camera.
    GST_INFO_OBJECT(self,
                    "stopping after %" G_GUINT64_FORMAT " lines; %d bytes left in the ring buffer; "
                    "ring buffer peak fill %.1f %%",
                    st.next_line, st.camera.waiting(), 100.0 * st.camera.peak_waiting() / st.settings.fifo_size);
    end_stream(self);
    return TRUE;
}

// While running, the line length found at start; before, the properties'.
Settings caps_settings_of(GstKelvaneSrc* self)
{
    // One lock covers both the flag and the copy, so running cannot change between choosing the
    // source and reading it.
    GST_OBJECT_LOCK(self);
    Settings s = self->stream->running ? self->stream->settings : *self->settings;
    GST_OBJECT_UNLOCK(self);
    return s;
}

GstCaps* kelvane_src_get_caps(GstBaseSrc* base, GstCaps* filter)
{
    GstCaps* caps = caps_for(caps_settings_of(GST_KELVANE_SRC(base)));
    if (filter) {
        // Taking the filter first keeps the caller's order of preference. The intersection is a
        // new object, so the original caps are released here and the result belongs to the caller.
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

// Comes from another thread while create may be waiting for data. It only raises the flag;
// fill_frame sees it before its next read and returns FLUSHING.
gboolean kelvane_src_unlock(GstBaseSrc* base)
{
    GST_DEBUG_OBJECT(base, "unlock");
    GST_KELVANE_SRC(base)->stream->flushing.store(true);
    return TRUE;
}

// Until the flag is cleared, a create call with an unfinished frame returns FLUSHING at once.
gboolean kelvane_src_unlock_stop(GstBaseSrc* base)
{
    GST_DEBUG_OBJECT(base, "unlock stop");
    GST_KELVANE_SRC(base)->stream->flushing.store(false);
    return TRUE;
}

// Latency: a frame leaves once its last line is in, a frame's time after its first; the ring
// buffer can hold back its size in lines more.
gboolean kelvane_src_query(GstBaseSrc* base, GstQuery* query)
{
    auto* self = GST_KELVANE_SRC(base);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return GST_BASE_SRC_CLASS(gst_kelvane_src_parent_class)->query(base, query);
    // Held just for the figures and released before the parent's handler is called, because the
    // object lock is not recursive.
    GST_OBJECT_LOCK(self);
    const Stream& st = *self->stream;
    const bool known = st.running && st.line_rate > 0;
    const double frame_seconds = known ? st.settings.lines / st.line_rate : 0;
    const double ring_seconds = known ? st.settings.fifo_size / (2.0 * st.settings.pixels) / st.line_rate : 0;
    GST_OBJECT_UNLOCK(self);
    if (!known)
        return GST_BASE_SRC_CLASS(gst_kelvane_src_parent_class)->query(base, query);
    // For 2048 pixels, 256 lines and 10000 lines per second the minimum is 25.6 ms. The default
    // ring buffer holds 8192 lines, or 819.2 ms, so the maximum is 844.8 ms.
    gst_query_set_latency(query, TRUE, static_cast<GstClockTime>(frame_seconds * GST_SECOND),
                          static_cast<GstClockTime>((frame_seconds + ring_seconds) * GST_SECOND));
    return TRUE;
}

// Nothing arrived: is the camera still there? False, with the error posted, once it is not.
bool camera_still_there(GstKelvaneSrc* self, Stream& st, Clock::time_point now)
{
    // fill_frame moves last_probe forward with each read that brings data, so a probe means 500 ms
    // of silence, and further silence brings at most one probe per 500 ms. A camera that answers
    // may stay silent for as long as it likes.
    if (now - st.last_probe < kProbeAfter)
        return true;
    st.last_probe = now;
    const Outcome answer = st.camera.probe();
    if (answer.ok())
        return true;
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("The camera was lost: it was unplugged or stopped answering."),
                      ("%s; %" G_GUINT64_FORMAT " lines delivered; the %zu lines of the unfinished frame are dropped",
                       answer.message.c_str(), st.next_line, st.filled / st.layout->line_bytes()));
    return false;
}

// Fills the pending frame from the ring buffer, whole lines and partial ones alike: what a
// read leaves of a line stays in the frame for the next read.
GstFlowReturn fill_frame(GstKelvaneSrc* self, Stream& st, guint8* data)
{
    const auto& layout = *st.layout;
    while (st.filled < layout.stream_bytes()) {
        // Leaving here keeps pending and filled as they are, so the next create carries on at the
        // same byte.
        if (st.flushing.load())
            return GST_FLOW_FLUSHING;
        // read takes an int, while an unpadded frame is one single run that can reach 65536 x
        // 65536 x 2 bytes. With padded rows the run ends at the line's end, so stream bytes never
        // land in the padding.
        const std::size_t run = std::min<std::size_t>(layout.run_from(st.filled), INT_MAX);
        const int got = st.camera.read(data + layout.offset_of(st.filled), static_cast<int>(run), kWaitMs);
        const auto now = Clock::now();
        if (got > 0) {
            // True just for the read that completes the first line. With 4096-byte lines, 3000
            // bytes filled and 2000 more arriving, the count passes 4096 and the time is taken;
            // later reads start beyond the first line.
            if (st.filled < layout.line_bytes() && st.filled + got >= layout.line_bytes())
                st.first_line_time = running_time_now(GST_ELEMENT(self));
            st.filled += static_cast<std::size_t>(got);
            st.last_data = st.last_probe = now;
        } else if (!camera_still_there(self, st, now)) {
            return GST_FLOW_EOS;  // after the error: downstream gets EOS
        }
    }
    return GST_FLOW_OK;
}

GstFlowReturn kelvane_src_create(GstPushSrc* push, GstBuffer** out)
{
    auto* self = GST_KELVANE_SRC(push);
    Stream& st = *self->stream;
    // A frame left over from an interrupted call is taken up again; filled and the time stamp are
    // reset only together with a new buffer. Its size includes the row padding, so it can exceed
    // the layout's stream bytes.
    if (!st.pending) {
        st.pending = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&st.info), nullptr);
        if (!st.pending) {
            GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
                              ("No memory for a frame of %d x %d samples.", st.settings.pixels, st.settings.lines),
                              (nullptr));
            return GST_FLOW_ERROR;
        }
        st.filled = 0;
        st.first_line_time = GST_CLOCK_TIME_NONE;
    }
    GstMapInfo map;
    if (!gst_buffer_map(st.pending, &map, GST_MAP_WRITE)) {
        GST_ELEMENT_ERROR(self, RESOURCE, FAILED, ("A frame buffer could not be written."), (nullptr));
        return GST_FLOW_ERROR;
    }
    const GstFlowReturn filled = fill_frame(self, st, map.data);
    // Unmapped on each outcome, before the result is looked at, so a frame that waits for the next
    // call or goes downstream is not left mapped.
    gst_buffer_unmap(st.pending, &map);
    if (filled != GST_FLOW_OK)
        return filled;

    // Ownership passes to the caller through out. Clearing pending makes the next call allocate a
    // fresh frame and keeps end_stream from releasing this one.
    GstBuffer* frame = st.pending;
    st.pending = nullptr;
    const guint64 lines = static_cast<guint64>(st.settings.lines);
    GST_BUFFER_PTS(frame) = st.first_line_time;
    GST_BUFFER_DTS(frame) = GST_CLOCK_TIME_NONE;
    // Uses the line-rate property and not the estimate from the integration time, in step with the
    // caps, whose frame rate is 0/1 without it. 256 lines at 25600 per second last 10 ms.
    GST_BUFFER_DURATION(frame) = st.settings.line_rate > 0
                                     ? static_cast<GstClockTime>(lines / st.settings.line_rate * GST_SECOND)
                                     : GST_CLOCK_TIME_NONE;
    // Offsets count lines, not bytes: with 256 lines per frame the first buffer has 0 to 256 and
    // the second 256 to 512.
    GST_BUFFER_OFFSET(frame) = st.next_line;
    GST_BUFFER_OFFSET_END(frame) = st.next_line + lines;
    st.next_line += lines;
    *out = frame;
    return GST_FLOW_OK;
}

// ---- properties ----

void apply_integration_time(GstKelvaneSrc* self, unsigned int microseconds)
{
    // The new value is stored first and the lock released before the camera is called, so other
    // property and caps calls need not wait for the device. The transfer length and the expected
    // line rate stay as start set them.
    GST_OBJECT_LOCK(self);
    const unsigned int before = self->settings->integration_us;
    self->settings->integration_us = microseconds;
    GST_OBJECT_UNLOCK(self);
    // While the camera is open it takes the new time at once; else start does.
    if (microseconds == 0)
        return;
    const Outcome set = self->stream->camera.set_integration_time(microseconds);
    // An invalid handle is taken to mean that no camera is open; the stored value then waits for
    // open_camera to apply it.
    if (set.ok() || set.code == KQ_ERR_USB_INVALID_HANDLE)
        return;
    GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS, ("%s", set.message.c_str()), ("kept %u us", before));
    // The camera refused the value, so the property goes back to the one before and a later read
    // does not show the refused time.
    GST_OBJECT_LOCK(self);
    self->settings->integration_us = before;
    GST_OBJECT_UNLOCK(self);
}

void kelvane_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    auto* self = GST_KELVANE_SRC(object);
    // Handled before the lock is taken, since apply_integration_time takes the same non-recursive
    // lock itself.
    if (id == PROP_INTEGRATION_TIME) {
        apply_integration_time(self, g_value_get_uint(value));
        return;
    }
    GST_OBJECT_LOCK(self);
    Settings& s = *self->settings;
    switch (id) {
    // A string property may be set to null, from which a std::string must not be built; null and
    // empty both mean that no serial is asked for.
    case PROP_SERIAL: s.serial = g_value_get_string(value) ? g_value_get_string(value) : ""; break;
    case PROP_PIXELS: s.pixels = g_value_get_int(value); break;
    case PROP_LINES_PER_FRAME: s.lines = g_value_get_int(value); break;
    case PROP_LINE_RATE: s.line_rate = g_value_get_double(value); break;
    case PROP_FIFO_SIZE: s.fifo_size = g_value_get_int(value); break;
    case PROP_PACKET_LENGTH: s.packet_length = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void kelvane_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    auto* self = GST_KELVANE_SRC(object);
    GST_OBJECT_LOCK(self);
    // Reads the properties and not the running stream, so pixels still reads 0 when the length
    // came from the camera file.
    const Settings& s = *self->settings;
    switch (id) {
    case PROP_SERIAL: g_value_set_string(value, s.serial.empty() ? nullptr : s.serial.c_str()); break;
    case PROP_PIXELS: g_value_set_int(value, s.pixels); break;
    case PROP_LINES_PER_FRAME: g_value_set_int(value, s.lines); break;
    case PROP_INTEGRATION_TIME: g_value_set_uint(value, s.integration_us); break;
    case PROP_LINE_RATE: g_value_set_double(value, s.line_rate); break;
    case PROP_FIFO_SIZE: g_value_set_int(value, s.fifo_size); break;
    case PROP_PACKET_LENGTH: g_value_set_int(value, s.packet_length); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

void kelvane_src_finalize(GObject* object)
{
    auto* self = GST_KELVANE_SRC(object);
    // Has to come before the deletes because it works on the stream. The parent's finalize goes
    // last, as the instance must not be used after it.
    end_stream(self);
    delete self->stream;
    delete self->settings;
    G_OBJECT_CLASS(gst_kelvane_src_parent_class)->finalize(object);
}

// Announces that a change is meant for READY or below, which fits start copying these settings
// once. Only integration-time carries the PLAYING flag, because it can be passed to an open
// camera.
constexpr auto kReady = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
constexpr auto kPlaying =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);

// GObject checks values against these ranges before set_property sees them, so lines is at least 1
// and caps_for can divide by it. The defaults given here are not written to the object, so they
// have to match the initial values in Settings.
void install_properties(GObjectClass* object_class)
{
    g_object_class_install_property(
        object_class, PROP_SERIAL,
        g_param_spec_string("serial", "Serial number", "Serial number of the camera to open; none: the first listed",
                            nullptr, kReady));
    g_object_class_install_property(
        object_class, PROP_PIXELS,
        g_param_spec_int("pixels", "Pixels",
                         "Samples per line, the frame's width (the sensor's pixel count); 0: the camera file's "
                         "\"pixels\" ($XDG_CONFIG_HOME/kelvane/cameras/SERIAL.json, then "
                         "/etc/kelvane/cameras/SERIAL.json, as the kelvane tool finds it), else 2048",
                         0, kMaxPixels, 0, kReady));
    g_object_class_install_property(
        object_class, PROP_LINES_PER_FRAME,
        g_param_spec_int("lines-per-frame", "Lines per frame", "Consecutive lines in each buffer, the frame's height",
                         1, kMaxLinesPerFrame, kDefaultLines, kReady));
    g_object_class_install_property(
        object_class, PROP_INTEGRATION_TIME,
        g_param_spec_uint("integration-time", "Integration time",
                          "Integration time in microseconds, checked against the sensor's limits; 0: keep the "
                          "camera's",
                          0, G_MAXUINT, 0, kPlaying));
    g_object_class_install_property(
        object_class, PROP_LINE_RATE,
        g_param_spec_double("line-rate", "Line rate",
                            "Lines per second the camera sends, for the automatic transfer length, the latency "
                            "and the caps' frame rate; 0: one line per integration time (frame rate 0/1)",
                            0, 1e7, 0, kReady));
    g_object_class_install_property(
        object_class, PROP_FIFO_SIZE,
        g_param_spec_int("fifo-size", "Ring-buffer size", "Size in bytes of the library's ring buffer", kMinFifoSize,
                         kMaxFifoSize, kDefaultFifoSize, kReady));
    g_object_class_install_property(
        object_class, PROP_PACKET_LENGTH,
        g_param_spec_int("packet-length", "Transfer length",
                         "Bulk transfer length in bytes; 0: chosen from the line rate (about 10 ms of data, a "
                         "multiple of 512, at least 2048, filling well within the library's 1 s time-out)",
                         0, kMaxPacketLength, 0, kReady));
}

} // namespace

static void gst_kelvane_src_class_init(GstKelvaneSrcClass* klass)
{
    auto* object_class = G_OBJECT_CLASS(klass);
    auto* element_class = GST_ELEMENT_CLASS(klass);
    auto* base_class = GST_BASE_SRC_CLASS(klass);
    auto* push_class = GST_PUSH_SRC_CLASS(klass);

    object_class->set_property = kelvane_src_set_property;
    object_class->get_property = kelvane_src_get_property;
    object_class->finalize = kelvane_src_finalize;
    install_properties(object_class);

    gst_element_class_set_static_metadata(
        element_class, "Kelvane line-scan camera source", "Source/Video/Hardware",
        "Line-scan images from a USB line-scan camera through libkelvane: each buffer is lines-per-frame "
        "consecutive lines as a GRAY16_LE frame, stamped with the running time at its first line and the "
        "line's index as offset. One camera per process: libkelvane drives one camera per process, so a "
        "second kelvanesrc in the same process fails to start; run each camera's pipeline in a process of "
        "its own.",
        "libkelvane maintainers");
    gst_element_class_add_static_pad_template(element_class, &src_template);

    base_class->start = kelvane_src_start;
    base_class->stop = kelvane_src_stop;
    base_class->get_caps = kelvane_src_get_caps;
    base_class->unlock = kelvane_src_unlock;
    base_class->unlock_stop = kelvane_src_unlock_stop;
    base_class->query = kelvane_src_query;
    push_class->create = kelvane_src_create;

    // Has to run before the first log call in this category; class_init comes before any instance
    // exists.
    GST_DEBUG_CATEGORY_INIT(kelvane_src_debug, "kelvanesrc", 0, "libkelvane line-scan camera source");
}

static void gst_kelvane_src_init(GstKelvaneSrc* self)
{
    self->settings = new Settings;
    self->stream = new Stream;
    // A live source produces no data while paused and takes part in the latency query.
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    // Buffers are stamped in running time, whereas the base class would otherwise work in bytes.
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

gboolean gst_kelvane_src_register(GstPlugin* plugin)
{
    // Rank NONE keeps automatic element selection from picking this source; a pipeline has to name
    // it.
    return gst_element_register(plugin, "kelvanesrc", GST_RANK_NONE, GST_TYPE_KELVANE_SRC);
}
