// `kelvane set`: integration time, mode, state, ADC gains, offsets and configuration, and
// the camera's stored settings. Every value is read back from the camera after the change.
#include "camera/open_camera.h"
#include "commands/commands.h"
#include "camera/errors.h"
#include "camera/format.h"
#include "kelvane.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane_tool {
namespace {

struct SetOptions {
    CameraSelection selection;
    std::optional<unsigned int> inttime;
    bool force = false;
    std::optional<unsigned> mode;
    std::optional<unsigned> state;
    std::vector<unsigned> gain;
    std::vector<unsigned> offset;
    std::optional<unsigned> adc_config;
    std::optional<unsigned> adc_mux;
    std::optional<unsigned> i2c_freq;
    bool save = false;
    bool reset = false;
};

using AdcGetter = int (*)(unsigned short*, unsigned int);
using AdcSetter = int (*)(unsigned short, unsigned int);
using SensorMask = int (*)(unsigned short, unsigned short*, unsigned short*);

const AdcGetter kGainGetters[3] = {ls_getadcpga1, ls_getadcpga2, ls_getadcpga3};
const AdcGetter kOffsetGetters[3] = {ls_getadcoffset1, ls_getadcoffset2, ls_getadcoffset3};
const char* const kChannels[3] = {"red", "green", "blue"};

constexpr const char* kStoredSettings =
    "the camera's stored settings are its eight ADC registers: configuration, multiplexer, "
    "and the gain and offset of each channel";
constexpr const char* kNotStored =
    "the integration time, mode and state live in CPU2 and are neither saved nor reset";

// Reads values back from the camera; a read that fails is reported on stderr and makes
// the command end with status 1, after everything else was done.
class ReadBack {
public:
    template <class T>
    std::optional<T> read(int (*get)(T*, unsigned int), const std::string& what)
    {
        T value{};
        const int rc = get(&value, kTimeoutMs);
        if (rc == 0)
            return value;
        std::fprintf(stderr, "kelvane: %s%s\n", describe("reading back the " + what, rc).c_str(),
                     explain(rc).c_str());
        failed_ = true;
        return std::nullopt;
    }

    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

std::string shown(const std::optional<unsigned>& value, int hex_digits)
{
    if (!value)
        return "unreadable";
    return hex_digits ? hex(*value, hex_digits) : std::to_string(*value);
}

// "VALUE" when the camera holds what was asked, else "VALUE (asked X; why)".
std::string outcome(const std::optional<unsigned>& held, unsigned asked, int hex_digits, const std::string& why = "")
{
    std::string text = shown(held, hex_digits);
    if (held && *held != asked)
        text += " (asked " + (hex_digits ? hex(asked, hex_digits) : std::to_string(asked)) + "; " +
                (why.empty() ? std::string("the camera keeps another value") : why) + ")";
    return text;
}

// Why a masked register holds what it holds: the library writes (value AND mask) OR bits
// with the mask and bits of the attached sensor.
std::string mask_reason(SensorMask lookup, unsigned asked, const std::optional<unsigned>& held)
{
    unsigned short type = 0, word2 = 0, mask = 0, bits = 0;
    if (!held || ls_getsensortype(&type, &word2, kTimeoutMs) != 0 || lookup(type, &mask, &bits) != 0)
        return "";
    if (*held != ((asked & mask) | bits))
        return "";
    return std::string("sensor ") + ls_getsensorname(type) + " (" + hex(type) + ") lets only the bits " +
           hex(mask, 3) + " of the value through and always sets " + hex(bits, 3);
}

void set_masked(const std::optional<unsigned>& value, const char* what, AdcSetter set, AdcGetter get,
                SensorMask lookup, ReadBack& back)
{
    if (!value)
        return;
    check(set(*value, kTimeoutMs), std::string("setting the ") + what);
    const auto held = back.read<unsigned short>(get, what);
    const std::optional<unsigned> held_value = held ? std::optional<unsigned>(*held) : std::nullopt;
    std::printf("%s: %s\n", what,
                outcome(held_value, *value, 3, mask_reason(lookup, *value, held_value)).c_str());
}

// The three channels of the gain or the offset, as read back.
std::vector<std::optional<unsigned>> read_channels(const AdcGetter (&getters)[3], const char* what, ReadBack& back)
{
    std::vector<std::optional<unsigned>> held;
    for (int c = 0; c < 3; ++c) {
        const auto v = back.read<unsigned short>(getters[c], std::string(kChannels[c]) + " " + what);
        held.push_back(v ? std::optional<unsigned>(*v) : std::nullopt);
    }
    return held;
}

// A gain or offset given as one value for all channels or as red,green,blue.
void set_channels(const std::vector<unsigned>& values, const char* what,
                  int (*set_all)(unsigned short, unsigned int),
                  int (*set_three)(unsigned short, unsigned short, unsigned short, unsigned int),
                  const AdcGetter (&getters)[3], ReadBack& back)
{
    if (values.empty())
        return;
    if (values.size() == 1)
        check(set_all(values[0], kTimeoutMs), std::string("setting the ") + what);
    else
        check(set_three(values[0], values[1], values[2], kTimeoutMs), std::string("setting the ") + what);
    const auto held = read_channels(getters, what, back);
    std::string text;
    for (int c = 0; c < 3; ++c)
        text += (c ? ", " : "") + std::string(kChannels[c]) + " " +
                outcome(held[c], values.size() == 1 ? values[0] : values[c], 0);
    std::printf("%s: %s\n", what, text.c_str());
}

// A CPU2 register or the I2C frequency setting: set it, read it back.
template <class T>
void set_value(const std::optional<unsigned>& value, const char* what, int (*set)(T, unsigned int),
               int (*get)(T*, unsigned int), ReadBack& back)
{
    if (!value)
        return;
    check(set(static_cast<T>(*value), kTimeoutMs), std::string("setting the ") + what);
    const auto held = back.read<T>(get, what);
    std::printf("%s: %s\n", what,
                outcome(held ? std::optional<unsigned>(*held) : std::nullopt, *value, 0).c_str());
}

// "ADC configuration 0x058, multiplexer 0x0c0, gain 0,0,0, offset 0,0,0"
std::string stored_registers(ReadBack& back)
{
    auto register_text = [&](AdcGetter get, const char* what) {
        const auto v = back.read<unsigned short>(get, what);
        return shown(v ? std::optional<unsigned>(*v) : std::nullopt, 3);
    };
    auto channels_text = [&](const AdcGetter (&getters)[3], const char* what) {
        std::string text;
        for (const auto& v : read_channels(getters, what, back))
            text += (text.empty() ? "" : ",") + shown(v, 0);
        return text;
    };
    const std::string config = register_text(ls_getadcconfig, "ADC configuration");
    const std::string mux = register_text(ls_getadcmux, "ADC multiplexer");
    const std::string gains = channels_text(kGainGetters, "ADC gain");
    const std::string offsets = channels_text(kOffsetGetters, "ADC offset");
    return "ADC configuration " + config + ", multiplexer " + mux + ", gain " + gains + ", offset " + offsets;
}

bool nothing_to_set(const SetOptions& o)
{
    return !o.inttime && !o.mode && !o.state && o.gain.empty() && o.offset.empty() && !o.adc_config &&
           !o.adc_mux && !o.i2c_freq && !o.save && !o.reset;
}

int run_set(const SetOptions& o)
{
    if (nothing_to_set(o))
        throw UsageError("set: nothing to set (see kelvane set --help)");
    for (const auto* channels : {&o.gain, &o.offset})
        if (!channels->empty() && channels->size() != 3 && channels->size() != 1)
            throw UsageError("set: --gain and --offset take one value or three (red,green,blue)");

    OpenCamera camera(o.selection);
    if (o.inttime && !o.force)
        check_inttime(*o.inttime);

    ReadBack back;
    if (o.reset) {
        check(ls_resetsettings(kTimeoutMs), "resetting the stored settings");
        std::printf("stored settings reloaded: %s\n  (%s: the last saved values, or the factory values if none "
                    "were saved; %s)\n",
                    stored_registers(back).c_str(), kStoredSettings, kNotStored);
    }
    set_masked(o.adc_config, "ADC configuration", ls_setadcconfig, ls_getadcconfig, ls_getsensorconfigmask, back);
    set_masked(o.adc_mux, "ADC multiplexer", ls_setadcmux, ls_getadcmux, ls_getsensormuxmask, back);
    set_channels(o.gain, "ADC gain", ls_setadc3xpga, ls_setadcpga, kGainGetters, back);
    set_channels(o.offset, "ADC offset", ls_setadc3xoffset, ls_setadcoffset, kOffsetGetters, back);
    set_value<unsigned char>(o.mode, "mode", ls_setmode, ls_getmode, back);
    set_value<unsigned char>(o.state, "state", ls_setstate, ls_getstate, back);
    if (o.inttime)
        set_value<unsigned int>(*o.inttime, "integration time", ls_setinttime, ls_getinttime, back);
    set_value<unsigned char>(o.i2c_freq, "I2C frequency setting", ls_seti2cfreq, ls_geti2cfreq, back);
    if (o.save) {
        check(ls_savesettings(kTimeoutMs), "saving the settings");
        std::printf("saved in the camera: %s\n  (%s; %s)\n", stored_registers(back).c_str(), kStoredSettings,
                    kNotStored);
    }
    check(camera.close(), "closing the camera");
    return back.failed() ? 1 : 0;
}

} // namespace

Command add_set_command(CLI::App& parent)
{
    auto o = std::make_shared<SetOptions>();
    auto* app = parent.add_subcommand("set", "Change camera settings and show what the camera then holds");
    app->footer(
        "Settings are applied in this order: --reset, ADC configuration and multiplexer, gains, offsets, mode, "
        "state, integration time, I2C frequency, --save. Each value is read back from the camera afterwards and "
        "printed; where the camera holds another value than the one asked (the configuration and multiplexer "
        "pass through the sensor's mask), both are shown.\n\n"
        "Gains and offsets are 9-bit ADC register codes, 0 to 511 (0x1FF), passed to the camera unchanged; "
        "what a code means is the ADC's matter. The virtual camera reads a gain code as the factor "
        "1 + code/64 and an offset code as sign and magnitude: bit 8 (0x100) is the sign, bits 0 to 7 the "
        "magnitude, so 5 is +5 steps and 0x105 (261) is -5 steps.\n\n"
        "--save makes the camera store its eight ADC registers (configuration, multiplexer, three gains, three "
        "offsets) as its stored settings; --reset reloads them: the last saved values, or the factory values if "
        "none were saved. The integration time, mode and state live in CPU2: neither --save nor --reset covers "
        "them.");
    add_selection_options(*app, o->selection);
    app->add_option("-t,--inttime", o->inttime,
                    "Integration time; checked against the limits of the attached sensor");
    app->add_flag("--force", o->force, "Skip the integration-time check");
    app->add_option("--mode", o->mode, "Mode (0 to 3)")->check(CLI::Range(0u, 3u));
    app->add_option("--state", o->state, "State (0 or 1)")->check(CLI::Range(0u, 1u));
    const auto adc_value = CLI::Range(0u, 0x1FFu);
    app->add_option("--gain", o->gain, "ADC gain code 0 to 511: one value for all channels, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    app->add_option("--offset", o->offset,
                    "ADC offset code 0 to 511 (0x1FF), one value for all channels or red,green,blue; bit 8 "
                    "(0x100) is the sign on the virtual camera (0x105 = -5 steps)")
        ->delimiter(',')
        ->check(adc_value);
    app->add_option("--adc-config", o->adc_config, "ADC configuration register (masked for the sensor)")
        ->check(adc_value);
    app->add_option("--adc-mux", o->adc_mux, "ADC multiplexer register (masked for the sensor)")
        ->check(adc_value);
    app->add_option("--i2c-freq", o->i2c_freq, "I2C frequency setting (0 or 1)")->check(CLI::Range(0u, 1u));
    app->add_flag("--save", o->save,
                  "Store the camera's ADC registers as its stored settings (not the integration time, mode or "
                  "state: CPU2 keeps those)");
    app->add_flag("--reset", o->reset,
                  "Reload the camera's stored ADC registers: the last saved, or the factory values (not the "
                  "integration time, mode or state)");
    return {app, [o] { return run_set(*o); }};
}

} // namespace kelvane_tool
