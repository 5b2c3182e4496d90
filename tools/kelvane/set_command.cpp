// `kelvane set`: integration time, mode, state, ADC gains, offsets and configuration, and
// the camera's stored settings.
#include "camera.h"
#include "commands.h"
#include "errors.h"
#include "format.h"
#include "kelvane.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane_tool {
namespace {

// The parsed command line. An empty optional or vector means that the option was not given, so 0
// remains a value that can be sent to the camera.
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

// Refuses an integration time outside the catalogue's limits for the attached sensor. The
// library itself passes any value on to the camera.
void check_inttime(unsigned int inttime)
{
    // The limits depend on the sensor, so its type is read from the camera first and then looked
    // up. Both messages name --force because a sensor that cannot be read or is not in the
    // catalogue would otherwise block the setting.
    unsigned short type = 0, word2 = 0;
    check(ls_getsensortype(&type, &word2, kTimeoutMs),
          "reading the sensor type to check the integration time (--force skips the check)");
    unsigned int shortest = 0, longest = 0;
    check(ls_getminmaxtime(type, &shortest, &longest),
          "looking up the integration-time limits of sensor type " + hex(type) +
              " (--force skips the check)");
    // Both limits are themselves allowed.
    if (inttime < shortest || inttime > longest) {
        throw UsageError("integration time " + std::to_string(inttime) + " is outside the limits of sensor " +
                         ls_getsensorname(type) + " (" + hex(type) + "): " + std::to_string(shortest) +
                         " to " + std::to_string(longest));
    }
}

// A gain or offset given as one value for all channels or as red,green,blue.
void set_channels(const std::vector<unsigned>& values, const char* what,
                  int (*set_all)(unsigned short, unsigned int),
                  int (*set_three)(unsigned short, unsigned short, unsigned short, unsigned int))
{
    if (values.empty())
        return;
    // Any size other than 1 is taken as three values, so the caller must have refused the other
    // sizes before; run_set() does this. The values fit the unsigned short parameters because the
    // parser limits them to 0x1FF.
    if (values.size() == 1) {
        check(set_all(values[0], kTimeoutMs), std::string("setting the ") + what);
        std::printf("%s: %u on all channels\n", what, values[0]);
    } else {
        check(set_three(values[0], values[1], values[2], kTimeoutMs), std::string("setting the ") + what);
        std::printf("%s: red %u, green %u, blue %u\n", what, values[0], values[1], values[2]);
    }
}

// Sends one register value if its option was given. The message says "requested" and shows the
// value as typed, since the register is masked for the sensor and may end up holding something
// else.
void set_register(const std::optional<unsigned>& value, const char* what,
                  int (*set)(unsigned short, unsigned int))
{
    if (!value)
        return;
    check(set(*value, kTimeoutMs), std::string("setting the ") + what);
    std::printf("%s: %s requested\n", what, hex(*value, 3).c_str());
}

// --force is not counted: alone it changes nothing, so `kelvane set --force` ends in the usage
// error. A new option must be added here too, or it is refused when given by itself.
bool nothing_to_set(const SetOptions& o)
{
    return !o.inttime && !o.mode && !o.state && o.gain.empty() && o.offset.empty() && !o.adc_config &&
           !o.adc_mux && !o.i2c_freq && !o.save && !o.reset;
}

int run_set(const SetOptions& o)
{
    if (nothing_to_set(o))
        throw UsageError("set: nothing to set (see kelvane set --help)");
    // Checked before the camera is opened, so a wrong count such as --gain 10,20 is refused
    // without touching the device.
    for (const auto* channels : {&o.gain, &o.offset})
        if (!channels->empty() && channels->size() != 3 && channels->size() != 1)
            throw UsageError("set: --gain and --offset take one value or three (red,green,blue)");

    OpenCamera camera(o.selection);
    // Runs before the first setting is sent, so a refused integration time leaves the camera
    // unchanged even when other options were given with it.
    if (o.inttime && !o.force)
        check_inttime(*o.inttime);

    // The reset comes before the setters and the save after them, so that a reset cannot undo a
    // value from the same command and --gain 5 --save stores the new gain. Nothing is rolled back:
    // when a step fails, the settings sent before it stay in the camera. The footer in
    // add_set_command() states this order and has to follow any change here.
    if (o.reset) {
        check(ls_resetsettings(kTimeoutMs), "resetting the stored settings");
        std::printf("stored settings reset\n");
    }
    set_register(o.adc_config, "ADC configuration", ls_setadcconfig);
    set_register(o.adc_mux, "ADC multiplexer", ls_setadcmux);
    set_channels(o.gain, "ADC gain", ls_setadc3xpga, ls_setadcpga);
    set_channels(o.offset, "ADC offset", ls_setadc3xoffset, ls_setadcoffset);
    if (o.mode) {
        // The parser's range of 0 to 3 keeps this cast from losing bits; state and I2C frequency
        // are limited to 0 and 1 in the same way.
        check(ls_setmode(static_cast<unsigned char>(*o.mode), kTimeoutMs), "setting the mode");
        std::printf("mode: %u\n", *o.mode);
    }
    if (o.state) {
        check(ls_setstate(static_cast<unsigned char>(*o.state), kTimeoutMs), "setting the state");
        std::printf("state: %u\n", *o.state);
    }
    if (o.inttime) {
        check(ls_setinttime(*o.inttime, kTimeoutMs), "setting the integration time");
        std::printf("integration time: %u\n", *o.inttime);
    }
    if (o.i2c_freq) {
        check(ls_seti2cfreq(static_cast<unsigned char>(*o.i2c_freq), kTimeoutMs), "setting the I2C frequency");
        std::printf("I2C frequency setting: %u\n", *o.i2c_freq);
    }
    if (o.save) {
        check(ls_savesettings(kTimeoutMs), "saving the settings");
        std::printf("settings saved in the camera\n");
    }
    // Closed explicitly so that the result of closing is checked as well.
    check(camera.close(), "closing the camera");
    return 0;
}

} // namespace

Command add_set_command(CLI::App& parent)
{
    // The parser writes into this object after the function has returned, and the returned
    // callback reads it later. The callback's copy of the shared pointer keeps it alive until
    // then.
    auto o = std::make_shared<SetOptions>();
    auto* app = parent.add_subcommand("set", "Change camera settings");
    app->footer("Settings are applied in this order: --reset, ADC configuration and multiplexer, "
                "gains, offsets, mode, state, integration time, I2C frequency, --save.");
    add_selection_options(*app, o->selection);
    // Has no range here because the limits are known only once the sensor has been read, in
    // check_inttime().
    app->add_option("-t,--inttime", o->inttime,
                    "Integration time; checked against the limits of the attached sensor");
    app->add_flag("--force", o->force, "Skip the integration-time check");
    app->add_option("--mode", o->mode, "Mode (0 to 3)")->check(CLI::Range(0u, 3u));
    app->add_option("--state", o->state, "State (0 or 1)")->check(CLI::Range(0u, 1u));
    // Nine bits, 0 to 511. For the gain and offset lists the check applies to each value after
    // splitting at the commas, not to how many there are.
    const auto adc_value = CLI::Range(0u, 0x1FFu);
    app->add_option("--gain", o->gain, "ADC gain: one value for all channels, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    app->add_option("--offset", o->offset, "ADC offset: one value for all channels, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    app->add_option("--adc-config", o->adc_config, "ADC configuration register (masked for the sensor)")
        ->check(adc_value);
    app->add_option("--adc-mux", o->adc_mux, "ADC multiplexer register (masked for the sensor)")
        ->check(adc_value);
    app->add_option("--i2c-freq", o->i2c_freq, "I2C frequency setting (0 or 1)")->check(CLI::Range(0u, 1u));
    app->add_flag("--save", o->save, "Save the current settings in the camera");
    app->add_flag("--reset", o->reset, "Reset the camera's stored settings");
    return {app, [o] { return run_set(*o); }};
}

} // namespace kelvane_tool
