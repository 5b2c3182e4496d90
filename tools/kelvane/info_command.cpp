// `kelvane info`: everything the library can tell about one camera.
#include "camera.h"
#include "commands.h"
#include "format.h"
#include "kelvane.h"
#include "report.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace kelvane_tool {
namespace {

// Filled in by the parser and read by run_info.
struct InfoOptions {
    CameraSelection selection;
    bool json = false;
};

// Reads one value with read(&value) and adds it, or the read's error, to the report.
template <class T, class Read>
std::optional<T> read_entry(Report& report, const std::string& key, Read read, int hex_digits = 0)
{
    T value{};
    // A failed read becomes an entry under the same key and the report goes on, so one value that
    // a camera cannot give does not hide the others.
    const int rc = read(&value);
    if (rc != 0) {
        report.add_error(key, rc);
        return std::nullopt;
    }
    // hex_digits is both the switch and the width: 0, the default, prints decimal, while 2 suits a
    // single byte and 4 a 16-bit word.
    if (hex_digits > 0)
        report.add_hex(key, value, hex_digits);
    else
        report.add(key, value, std::to_string(value));
    return value;
}

// The texts and the mcu1 version are looked up by index. The two reads at the end name no camera,
// so they depend on the one that run_info has opened and must run before it is closed.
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
    // One call fills both words, which is why read_entry, made for a single value, is not used. If
    // the call fails, the error stands under "type" and "record_word2" is left out.
    unsigned short type = 0, word2 = 0;
    const int rc = ls_getsensortype(&type, &word2, kTimeoutMs);
    if (rc != 0) {
        report.add_error("type", rc);
        return std::nullopt;
    }
    report.add_hex("type", type);
    report.add_hex("record_word2", word2);
    return type;
}

// Each value is read by a call of its own and can fail alone. Version and sensor type are shown as
// four hex digits, the remaining values in decimal.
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

int run_info(const InfoOptions& options)
{
    // Opening the camera is the step that can end the command; failures of the reads that go
    // through read_entry or sensor_section are only entered in the report, and the status stays 0.
    OpenCamera camera(options.selection);
    Report report;
    camera_section(report, camera.index());
    sensor_section(report);
    cpu2_section(report);
    // The report holds all its values by now, so the camera is released before anything is
    // printed.
    camera.close();

    if (options.json)
        std::printf("%s\n", report.json().dump(2).c_str());
    else
        std::printf("%s", report.text().c_str());
    return 0;
}

} // namespace

Command add_info_command(CLI::App& parent)
{
    // Shared with the returned callback, because the parser fills the fields in only after this
    // function has returned.
    auto options = std::make_shared<InfoOptions>();
    auto* app = parent.add_subcommand("info", "Show everything the library can tell about one camera");
    add_selection_options(*app, options->selection);
    app->add_flag("--json", options->json, "Print the report as JSON");
    return {app, [options] { return run_info(*options); }};
}

} // namespace kelvane_tool
