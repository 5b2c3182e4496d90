/*
 * Collects what the open camera and the library report into a Report, section by section, and
 * supplies the timestamp, version texts and flattening that go with it. read_camera_report
 * publishes the caller's callback through a file-wide pointer and then runs the section functions
 * in order; every read that takes a time-out is followed by request_done, which runs that
 * callback. A failed read is entered as an error and the next one still runs; only the catalogue
 * section is skipped, when there is no sensor type to look up.
 */
#include "camera/metadata.h"

#include "camera/format.h"
#include "camera/open_camera.h"
#include "kelvane.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#ifndef KELVANE_TOOL_VERSION
// Used when the build does not define the version, so that the code still compiles and
// tool_version returns "unknown".
#define KELVANE_TOOL_VERSION "unknown"
#endif

namespace kelvane_tool {
namespace {

// Called after every request to the camera while read_camera_report runs (or nothing).
const std::function<void()>* after_each_request = nullptr;

void request_done()
{
    // Two cases mean no callback: the pointer is null outside read_camera_report, and the function
    // it points to is empty when the caller gave none. Calling an empty std::function would throw
    // std::bad_function_call.
    if (after_each_request != nullptr && *after_each_request)
        (*after_each_request)();
}

// Reads one value with read(&value) and adds it, or the read's error, to the report.
template <class T, class Read>
std::optional<T> read_entry(Report& report, const std::string& key, Read read, int hex_digits = 0)
{
    T value{};
    const int rc = read(&value);
    // Runs before the result is tested, so a failed request, which may have waited for its whole
    // time-out, gives the callback its turn too.
    request_done();
    if (rc != 0) {
        report.add_error(key, rc);
        return std::nullopt;
    }
    // With hex_digits left at 0 the value is shown in decimal. std::to_string promotes an unsigned
    // char to int, so a byte of 7 becomes "7" and not a control character.
    if (hex_digits > 0)
        report.add_hex(key, value, hex_digits);
    else
        report.add(key, value, std::to_string(value));
    return value;
}

// The names and the MCU1 version are looked up by list index, but the two reads at the end go to
// the open camera and take no index. The index must therefore be that of the open camera, or the
// section would mix two devices.
void camera_section(Report& report, int index)
{
    report.section("camera");
    report.add("index", index);
    report.add_text("serial", ls_getserialnumber(index));
    report.add_text("vendor", ls_getvendorname(index));
    report.add_text("product", ls_getproductname(index));
    report.add_hex("mcu1_version", ls_getmcu1version(index));
    read_entry<unsigned char>(report, "power_pins",
                              [](unsigned char* v) { return ls_getpowerpins(v, kTimeoutMs); }, 2);
    read_entry<unsigned char>(report, "ep6_status",
                              [](unsigned char* v) { return ls_ep6stat(v, kTimeoutMs); }, 2);
}

// The sensor head's identification record; returns the sensor type code.
std::optional<unsigned short> sensor_section(Report& report)
{
    report.section("sensor");
    unsigned short type = 0, word2 = 0;
    const int rc = ls_getsensortype(&type, &word2, kTimeoutMs);
    request_done();
    if (rc != 0) {
        // One request delivers both words, and its failure is entered under "type" alone. The
        // empty result makes read_camera_report leave out the catalogue.
        report.add_error("type", rc);
        return std::nullopt;
    }
    report.add_hex("type", type);
    report.add_hex("record_word2", word2);
    return type;
}

// What the sensor catalogue says about the sensor type.
void catalogue_section(Report& report, unsigned short type)
{
    // These lookups need only the type and take no time-out, so request_done is not called between
    // them.
    report.section("catalogue");
    report.add_text("sensor_name", ls_getsensorname(type));
    unsigned int shortest = 0, longest = 0;
    // One lookup yields both limits, so its error is entered under both keys and a reader of
    // either finds the reason.
    if (const int rc = ls_getminmaxtime(type, &shortest, &longest); rc != 0) {
        report.add_error("inttime_min", rc);
        report.add_error("inttime_max", rc);
    } else {
        report.add("inttime_min", shortest);
        report.add("inttime_max", longest);
    }
    unsigned short p[8] = {};
    if (const int rc = ls_getsensordefaultparameter(type, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]);
        rc != 0) {
        report.add_error("default_parameters", rc);
    } else {
        std::string text;
        // The separator is left out while the text is empty, so 1, 2, 3 become "1 2 3" without a
        // leading space.
        for (unsigned short v : p)
            text += (text.empty() ? "" : " ") + std::to_string(v);
        report.add("default_parameters", nlohmann::ordered_json(std::vector<unsigned>(p, p + 8)), text);
    }
    using MaskLookup = int (*)(unsigned short, unsigned short*, unsigned short*);
    // Both lookups have the same signature, so one loop serves them; the name is the prefix of the
    // keys, as in "adc_config_mask" and "adc_config_bits".
    const std::pair<const char*, MaskLookup> masks[] = {{"adc_config", ls_getsensorconfigmask},
                                                         {"adc_mux", ls_getsensormuxmask}};
    for (const auto& [name, lookup] : masks) {
        unsigned short mask = 0, bits = 0;
        if (const int rc = lookup(type, &mask, &bits); rc != 0) {
            report.add_error(std::string(name) + "_mask", rc);
            report.add_error(std::string(name) + "_bits", rc);
        } else {
            report.add_hex(std::string(name) + "_mask", mask, 2);
            report.add_hex(std::string(name) + "_bits", bits, 2);
        }
    }
}

void adc_section(Report& report)
{
    report.section("adc");
    using Getter = int (*)(unsigned short*, unsigned int);
    const std::pair<const char*, Getter> registers[] = {
        {"config", ls_getadcconfig},       {"mux", ls_getadcmux},
        {"gain_red", ls_getadcpga1},       {"gain_green", ls_getadcpga2},
        {"gain_blue", ls_getadcpga3},      {"offset_red", ls_getadcoffset1},
        {"offset_green", ls_getadcoffset2}, {"offset_blue", ls_getadcoffset3}};
    // The lambda copies get under the same name because a structured binding cannot be captured
    // directly before C++20.
    for (const auto& [name, get] : registers)
        read_entry<unsigned short>(report, name, [get = get](unsigned short* v) { return get(v, kTimeoutMs); }, 3);
    read_entry<unsigned char>(report, "i2c_freq", [](unsigned char* v) { return ls_geti2cfreq(v, kTimeoutMs); });
}

// Does not depend on sensor_section: CPU2 is asked for its own sensor type even when the head's
// record could not be read.
void cpu2_section(Report& report)
{
    report.section("cpu2");
    read_entry<unsigned short>(report, "version", [](unsigned short* v) { return ls_getmcu2version(v, kTimeoutMs); }, 4);
    read_entry<unsigned short>(report, "sensor_type",
                               [](unsigned short* v) { return ls_getmcu2sensortype(v, kTimeoutMs); }, 4);
    read_entry<unsigned char>(report, "mode", [](unsigned char* v) { return ls_getmode(v, kTimeoutMs); });
    read_entry<unsigned char>(report, "state", [](unsigned char* v) { return ls_getstate(v, kTimeoutMs); });
    read_entry<unsigned int>(report, "inttime", [](unsigned int* v) { return ls_getinttime(v, kTimeoutMs); });
    read_entry<int>(report, "packet_length", [](int* v) { return ls_getpacketlength(v, kTimeoutMs); });
    read_entry<unsigned int>(report, "custom_firmware",
                             [](unsigned int* v) { return ls_customfirmware(v, kTimeoutMs); });
}

void flatten_into(nlohmann::ordered_json& out, const std::string& prefix, const nlohmann::ordered_json& value)
{
    if (value.is_null())
        return;
    // Arrays are not objects and stay whole under one key, for example
    // "catalogue.default_parameters".
    if (!value.is_object()) {
        out[prefix] = value;
        return;
    }
    // The prefix is empty only at the top level; testing it keeps a leading dot out of the keys.
    // An empty object adds nothing.
    for (const auto& [key, inner] : value.items())
        flatten_into(out, prefix.empty() ? key : prefix + "." + key, inner);
}

} // namespace

// The callback is shared through one file-wide pointer, so calls must not overlap, neither from
// two threads nor from within the callback.
Report read_camera_report(int index, const std::function<void()>& between_requests)
{
    // The destructor clears the pointer even when a section or the callback throws; otherwise it
    // would go on pointing to a function that may no longer exist.
    struct Hook {
        explicit Hook(const std::function<void()>& f) { after_each_request = &f; }
        ~Hook() { after_each_request = nullptr; }
    } hook(between_requests);
    Report report;
    camera_section(report, index);
    if (const auto type = sensor_section(report))
        catalogue_section(report, *type);
    adc_section(report);
    cpu2_section(report);
    return report;
}

std::string utc_timestamp_now()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Taken from the same instant as the seconds, so the two parts cannot fall on different sides
    // of a second. The remainder keeps the fraction: 1700000000678 gives 678.
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime returns the length without the terminator, here 19, so the milliseconds overwrite
    // the terminator and continue the text: "2026-01-02T03:04:05" becomes
    // "2026-01-02T03:04:05.678Z".
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

const char* tool_version()
{
    return KELVANE_TOOL_VERSION;
}

std::string library_version_text()
{
    // The low byte is the minor number and the bits above it the major one: 0x0103 gives "1.3".
    const int v = ls_libversion();
    return std::to_string(v >> 8) + "." + std::to_string(v & 0xff);
}

nlohmann::ordered_json flatten(const nlohmann::ordered_json& metadata)
{
    // Made an object explicitly, so that metadata without a value to keep gives {} and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    flatten_into(out, "", metadata);
    return out;
}

} // namespace kelvane_tool
