/*
 * Renders the camera's identity, its settings and the stream's figures in two forms. The JSON form
 * nests the camera and settings objects in the status object, and both can also be had alone. The
 * text form goes through one string stream whose locale and precision are set before the first
 * number. Nothing is kept between calls; the figures are those passed in.
 */
#include "StatusReport.h"

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace kelvane_view {

using nlohmann::json;

json settings_json(const CameraSettings& s)
{
    return {{"integration_time", s.integration_time}, {"gains", s.gains}, {"offsets", s.offsets}, {"mode", s.mode}};
}

json camera_json(const CameraInfo& c)
{
    // Unknown limits appear as null under the same key, so that a reader can tell them from a real
    // range.
    json limits = nullptr;
    if (c.limits_known)
        limits = {{"min", c.inttime_min}, {"max", c.inttime_max}};
    return {{"serial", c.serial},
            {"vendor", c.vendor},
            {"product", c.product},
            {"sensor_type", c.sensor_type},
            {"sensor_name", c.sensor_name},
            {"integration_time_limits", limits},
            {"mcu1_version", c.mcu1_version},
            {"cpu2_version", c.cpu2_version},
            {"pixels", c.pixels}};
}

json status_json(const CameraInfo& camera, const CameraSettings& settings, const StreamStats& s,
                 const ServerFigures& server)
{
    return {{"camera", camera_json(camera)},
            {"settings", settings_json(settings)},
            {"state", state_name(s.state)},
            {"lines", s.lines},
            {"bytes", s.bytes},
            {"lines_per_second", s.lines_per_second},
            {"bytes_per_second", s.bytes_per_second},
            {"library_bytes_per_second", s.library_bytes_per_second},
            {"ring_buffer_fill", s.ring_fill},
            {"ring_buffer_peak_fill", s.ring_peak_fill},
            {"seconds_since_data", s.seconds_since_data},
            {"reconnects", s.reconnects},
            {"last_error", s.last_error},
            {"restore", {{"state", s.restore_state}, {"message", s.restore_message}}},
            {"average", s.average},
            {"dark_version", s.dark_version},
            {"pages", server.pages},
            {"frames_sent", server.frames_sent},
            {"frames_skipped", server.frames_skipped}};
}

namespace {

// A sample value as the text format writes it: every digit a double needs, Inf and NaN
// by their names.
void write_value(std::ostringstream& out, double value)
{
    // A stream would write these values in its own spelling, such as nan and inf, so they are
    // picked out before the plain output.
    if (std::isnan(value))
        out << "NaN";
    else if (std::isinf(value))
        out << (value > 0 ? "+Inf" : "-Inf");
    else
        out << value;
}

void metric(std::ostringstream& out, const char* name, const char* type, const char* help, double value,
            const std::string& labels = {})
{
    // labels arrives complete with its braces, or empty: two pages give the sample line
    // "kelvane_view_pages 2". The header is written with each call, so a name belongs in one call
    // only.
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n' << name << labels << ' ';
    write_value(out, value);
    out << '\n';
}

// Label values escaped as the text format asks (backslash, quote, newline).
std::string label_value(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // The backslash goes in front and the character itself follows below, so a"b becomes a\"b.
        // A newline is replaced by a backslash and the letter n, since a raw one would end the
        // sample line.
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

std::string metrics_text(const CameraInfo& camera, const StreamStats& s, const ServerFigures& server)
{
    std::ostringstream out;
    // The classic locale keeps the decimal point a point and puts no grouping marks into numbers,
    // whatever global locale the program has set.
    out.imbue(std::locale::classic());
    // With 17 digits a double reads back unchanged; the price is that 0.1 appears as
    // 0.10000000000000001.
    out.precision(std::numeric_limits<double>::max_digits10);
    const std::string serial = "{serial=\"" + label_value(camera.serial) + "\"}";
    metric(out, "kelvane_view_lines_total", "counter", "Lines read from the camera.", double(s.lines), serial);
    metric(out, "kelvane_view_bytes_total", "counter", "Bytes of line data read from the camera.", double(s.bytes),
           serial);
    metric(out, "kelvane_view_lines_per_second", "gauge", "Lines per second, measured by the view.",
           s.lines_per_second, serial);
    metric(out, "kelvane_view_bytes_per_second", "gauge", "Bytes per second, measured by the view.",
           s.bytes_per_second, serial);
    metric(out, "kelvane_view_library_bytes_per_second", "gauge", "Bytes per second as the library measures them.",
           s.library_bytes_per_second, serial);
    metric(out, "kelvane_view_ring_buffer_fill_ratio", "gauge", "Part of the ring buffer waiting to be read.",
           s.ring_fill, serial);
    metric(out, "kelvane_view_ring_buffer_peak_fill_ratio", "gauge", "Highest ring-buffer fill seen.",
           s.ring_peak_fill, serial);
    metric(out, "kelvane_view_seconds_since_data", "gauge", "Seconds since the last line data arrived.",
           s.seconds_since_data, serial);
    metric(out, "kelvane_view_reconnects_total", "counter", "Times the camera was opened again after it was lost.",
           double(s.reconnects), serial);
    // Pages and frames belong to the server, not to one camera, so they carry no serial label.
    metric(out, "kelvane_view_pages", "gauge", "Pages connected.", server.pages);
    metric(out, "kelvane_view_frames_sent_total", "counter", "Frames sent to pages.", double(server.frames_sent));
    // Four samples share this header, so it is written here once instead of through metric, which
    // would repeat it for each.
    out << "# HELP kelvane_view_state The stream's state (1 for the current one).\n"
           "# TYPE kelvane_view_state gauge\n";
    for (StreamState state : {StreamState::starting, StreamState::streaming, StreamState::stalled, StreamState::lost})
        out << "kelvane_view_state{state=\"" << label_value(state_name(state)) << "\"} " << (state == s.state ? 1 : 0)
            << '\n';
    return out.str();
}

} // namespace kelvane_view
