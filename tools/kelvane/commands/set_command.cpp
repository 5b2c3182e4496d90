// `kelvane set`: integration time, mode, state, ADC gains, offsets and configuration, and
// the camera's stored settings. Every value is read back from the camera after the change.
#include "camera/camera_settings.h"
#include "camera/errors.h"
#include "camera/exit_codes.h"
#include "camera/format.h"
#include "camera/open_camera.h"
#include "commands/commands.h"
#include "kelvane.h"
#include "kelvane_limits.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane_tool {
namespace {

struct SetOptions {
    CameraSelection selection;
    SettingsChange change;
    bool save = false;
    bool reset = false;
};

using SensorMask = int (*)(unsigned short, unsigned short*, unsigned short*);

constexpr const char* kStoredSettings =
    "the camera's stored settings are its eight ADC registers: configuration, multiplexer, "
    "and the gain and offset of each channel";
constexpr const char* kNotStored =
    "the integration time, mode and state live in CPU2 and are neither saved nor reset";

// The registers that the library masks for the attached sensor, and their hexadecimal digits.
struct MaskedRegister {
    Setting setting;
    SensorMask lookup;
};
// Only these two registers pass through a sensor mask. A setting listed here is also printed in
// hexadecimal by applied_text; the others appear in decimal.
constexpr MaskedRegister kMasked[] = {{Setting::adc_config, ls_getsensorconfigmask},
                                      {Setting::adc_mux, ls_getsensormuxmask}};
constexpr int kRegisterDigits = 3;

// Values read back from the camera; a read that fails is reported on stderr and makes
// the command end with status 1, after everything else was done.
class ReadBack {
public:
    // The value, or nothing when the read failed (reported).
    std::optional<unsigned> take(const HeldValue& held)
    {
        // A code of 0 means the read succeeded. Otherwise the error is printed at once and failed_
        // stays set for the life of the object, so one ReadBack passed through a whole run
        // remembers a failure from any step.
        if (held.code == 0)
            return held.value;
        std::fprintf(stderr, "kelvane: %s%s\n", describe("reading back the " + held.what, held.code).c_str(),
                     explain(held.code).c_str());
        failed_ = true;
        return std::nullopt;
    }

    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

// hex_digits of 0 selects decimal, any other number the width of the hexadecimal form.
std::string shown(const std::optional<unsigned>& value, int hex_digits)
{
    if (!value)
        return "unreadable";
    return hex_digits ? hex(*value, hex_digits) : std::to_string(*value);
}

// "VALUE" when the camera holds what was asked, else "VALUE (asked X; why)".
std::string outcome(const std::optional<unsigned>& held, unsigned asked, int hex_digits, const std::string& why = "")
{
    // Asked 5 and held 3 gives "3 (asked 5; the camera keeps another value)" when no reason is
    // passed. An unreadable value gets no such note, as there is nothing to compare.
    std::string text = shown(held, hex_digits);
    if (held && *held != asked)
        text += " (asked " + (hex_digits ? hex(asked, hex_digits) : std::to_string(asked)) + "; " +
                (why.empty() ? std::string("the camera keeps another value") : why) + ")";
    return text;
}

// Returns a pointer into the static table, or null for a setting that is written without a mask;
// callers use null to mean decimal output and no reason.
const MaskedRegister* masked(Setting setting)
{
    for (const auto& m : kMasked)
        if (m.setting == setting)
            return &m;
    return nullptr;
}

// Why a masked register holds what it holds: the library writes (value AND mask) OR bits
// with the mask and bits of the attached sensor.
std::string mask_reason(SensorMask lookup, unsigned asked, const std::optional<unsigned>& held)
{
    // An empty result means that no explanation can be given, either because a lookup failed or
    // because the mask does not account for the value; outcome then falls back to its general
    // wording.
    unsigned short type = 0, word2 = 0, mask = 0, bits = 0;
    if (!held || ls_getsensortype(&type, &word2, kTimeoutMs) != 0 || lookup(type, &mask, &bits) != 0)
        return "";
    // With mask 0x0f0 and bits 0x008, asking 0x123 must give 0x020 OR 0x008 = 0x028. The mask is
    // named as the cause only if the camera holds exactly that.
    if (*held != ((asked & mask) | bits))
        return "";
    return std::string("sensor ") + ls_getsensorname(type) + " (" + hex(type) + ") lets only the bits " +
           hex(mask, kRegisterDigits) + " of the value through and always sets " + hex(bits, kRegisterDigits);
}

// "ADC gain: red 5, green 5, blue 5", "mode: 3 (asked 2; ...)"
std::string applied_text(const AppliedSetting& a, ReadBack& back)
{
    const MaskedRegister* mask = masked(a.setting);
    const int digits = mask ? kRegisterDigits : 0;
    std::string text;
    for (std::size_t c = 0; c < a.held.size(); ++c) {
        const auto held = back.take(a.held[c]);
        // A single asked value applies to every channel: asking gain 5 compares red, green and
        // blue each with 5. Otherwise asked must have an entry for each one held.
        const unsigned asked = a.asked.size() == 1 ? a.asked[0] : a.asked[c];
        const std::string why = mask ? mask_reason(mask->lookup, asked, held) : "";
        const std::string channel = a.held[c].channel.empty() ? "" : a.held[c].channel + " ";
        text += (c ? ", " : "") + channel + outcome(held, asked, digits, why);
    }
    return a.name + ": " + text;
}

// "ADC configuration 0x058, multiplexer 0x0c0, gain 0,0,0, offset 0,0,0"
std::string stored_registers(ReadBack& back)
{
    // Reads the registers afresh on each call, so the text shows what the camera holds at that
    // moment. Failed reads appear as "unreadable" and are noted in back.
    auto values = [&](Setting setting, int digits, const char* separator) {
        std::string text;
        for (const auto& held : read_setting(setting))
            text += (text.empty() ? "" : separator) + shown(back.take(held), digits);
        return text;
    };
    // Separate statements fix the order of the camera reads and of their error messages; within
    // one long + expression the order would be unspecified.
    const std::string config = values(Setting::adc_config, kRegisterDigits, "");
    const std::string mux = values(Setting::adc_mux, kRegisterDigits, "");
    const std::string gains = values(Setting::gain, 0, ",");
    const std::string offsets = values(Setting::offset, 0, ",");
    return "ADC configuration " + config + ", multiplexer " + mux + ", gain " + gains + ", offset " + offsets;
}

// Works in the order reset, apply, save: a later reset would overwrite the registers just set, and
// an earlier save would miss them. Requests that are empty or have a wrong number of channels are
// turned down before the camera is opened.
int run_set(const SetOptions& o)
{
    if (!o.change.any() && !o.save && !o.reset)
        throw UsageError("set: nothing to set (see kelvane set --help)");
    check_channel_counts(o.change, "set");

    OpenCamera camera(o.selection);
    // A copy, because the reset path changes force and the parsed options are const.
    SettingsChange change = o.change;
    ReadBack back;
    if (o.reset) {
        // Has to run before the next line, while force still says what the user asked for.
        check_integration_time(change);  // before the reset changes anything
        // force skips the integration-time check, which has already been made at this point.
        change.force = true;
        check(ls_resetsettings(kTimeoutMs), "resetting the stored settings");
        std::printf("stored settings reloaded: %s\n  (%s: the last saved values, or the factory values if none "
                    "were saved; %s)\n",
                    stored_registers(back).c_str(), kStoredSettings, kNotStored);
    }
    const auto applied = apply_settings(change);
    // Settings that were applied are printed before check_applied looks at the failures, so the
    // user still learns which changes took effect when another one failed.
    for (const auto& a : applied)
        if (a.code == 0)
            std::printf("%s\n", applied_text(a, back).c_str());
    check_applied(applied);
    // Comes after check_applied so that saving follows the verdict on the changes. The registers
    // are read again for the message.
    if (o.save) {
        check(ls_savesettings(kTimeoutMs), "saving the settings");
        std::printf("saved in the camera: %s\n  (%s; %s)\n", stored_registers(back).c_str(), kStoredSettings,
                    kNotStored);
    }
    check(camera.close(), "closing the camera");
    // A failed read-back does not stop the run; it only shows here, in the exit status.
    return back.failed() ? kExitFailure : kExitSuccess;
}

} // namespace

Command add_set_command(CLI::App& parent)
{
    // Every option below is bound to a field of this object and filled in at parsing, so the
    // returned function keeps a share in it.
    auto o = std::make_shared<SetOptions>();
    auto* app = parent.add_subcommand("set", "Change camera settings and show what the camera then holds");
    char adc_max_hex[16];
    std::snprintf(adc_max_hex, sizeof adc_max_hex, "0x%X", KELVANE_ADC_REGISTER_MAX);
    // The help texts and the range checks draw on the same limit constants, so a changed limit
    // reaches both.
    const std::string adc_codes = "0 to " + std::to_string(KELVANE_ADC_REGISTER_MAX);
    app->footer(
        "Settings are applied in this order: --reset, ADC configuration and multiplexer, gains, offsets, mode, "
        "state, integration time, I2C frequency, --save. Each value is read back from the camera afterwards and "
        "printed; where the camera holds another value than the one asked (the configuration and multiplexer "
        "pass through the sensor's mask), both are shown.\n\n"
        "Gains and offsets are " + std::to_string(KELVANE_ADC_REGISTER_BITS) + "-bit ADC register codes, " +
        adc_codes + " (" + adc_max_hex + "), passed to the camera unchanged; "
        "what a code means is the ADC's matter. The virtual camera reads a gain code as the factor "
        "1 + code/64 and an offset code as sign and magnitude: bit 8 (0x100) is the sign, bits 0 to 7 the "
        "magnitude, so 5 is +5 steps and 0x105 (261) is -5 steps.\n\n"
        "--save makes the camera store its eight ADC registers (configuration, multiplexer, three gains, three "
        "offsets) as its stored settings; --reset reloads them: the last saved values, or the factory values if "
        "none were saved. The integration time, mode and state live in CPU2: neither --save nor --reset covers "
        "them.");
    add_selection_options(*app, o->selection);
    app->add_option("-t,--inttime", o->change.integration_time,
                    "Integration time; checked against the limits of the attached sensor");
    app->add_flag("--force", o->change.force, "Skip the integration-time check");
    // CLI::Range deduces one type from both bounds, hence the cast to match 0u.
    app->add_option("--mode", o->change.mode, "Mode (0 to " + std::to_string(KELVANE_MODE_MAX) + ")")
        ->check(CLI::Range(0u, unsigned(KELVANE_MODE_MAX)));
    app->add_option("--state", o->change.state, "State (0 or " + std::to_string(KELVANE_STATE_MAX) + ")")
        ->check(CLI::Range(0u, unsigned(KELVANE_STATE_MAX)));
    const auto adc_value = CLI::Range(0u, KELVANE_ADC_REGISTER_MAX);
    // The delimiter splits 5,6,7 into three values and the range check applies to each of them.
    // How many values there are is left to check_channel_counts in run_set.
    app->add_option("--gain", o->change.gain, "ADC gain code " + adc_codes + ": one value for all channels, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    app->add_option("--offset", o->change.offset,
                    "ADC offset code " + adc_codes + " (" + adc_max_hex +
                        "), one value for all channels or red,green,blue; bit 8 "
                        "(0x100) is the sign on the virtual camera (0x105 = -5 steps)")
        ->delimiter(',')
        ->check(adc_value);
    app->add_option("--adc-config", o->change.adc_config, "ADC configuration register (masked for the sensor)")
        ->check(adc_value);
    app->add_option("--adc-mux", o->change.adc_mux, "ADC multiplexer register (masked for the sensor)")
        ->check(adc_value);
    app->add_option("--i2c-freq", o->change.i2c_freq, "I2C frequency setting (0 or 1)")->check(CLI::Range(0u, 1u));
    // --save or --reset alone is a complete request: run_set accepts either without any setting to
    // change.
    app->add_flag("--save", o->save,
                  "Store the camera's ADC registers as its stored settings (not the integration time, mode or "
                  "state: CPU2 keeps those)");
    app->add_flag("--reset", o->reset,
                  "Reload the camera's stored ADC registers: the last saved, or the factory values (not the "
                  "integration time, mode or state)");
    return {app, [o] { return run_set(*o); }};
}

} // namespace kelvane_tool
