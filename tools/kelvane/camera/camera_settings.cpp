/*
 * Checks, applies and reads back camera settings through one table, whose rows hide library calls
 * of different widths behind plain unsigned values. A change is validated first; then the rows are
 * walked in order, and each requested setting is written and read back. The walk ends at the first
 * refused write, so a failure can only be the last entry of the result, which the functions that
 * report refusals rely on. Nothing here opens a camera, so one must be open before settings are
 * read or written.
 */
#include "camera/camera_settings.h"

#include "camera/errors.h"
#include "camera/format.h"
#include "camera/open_camera.h"
#include "kelvane.h"

#include <algorithm>
#include <iterator>

namespace kelvane_tool {
namespace {

using Write = int (*)(unsigned value);
using WriteChannels = int (*)(const std::vector<unsigned>& red_green_blue);
using Read = int (*)(unsigned& value);

// The library function is a template argument, so each instance is an ordinary function that fits
// the table's Write pointer. The cast keeps only the bits of T, so callers must pass a value that
// fits: 65541 would reach an unsigned short register as 5.
template <class T, int (*set)(T, unsigned int)>
int write_register(unsigned value)
{
    return set(static_cast<T>(value), kTimeoutMs);
}

// Needs at least three elements, in the order red, green, blue; the size is not tested here but in
// check_channel_counts.
template <int (*set)(unsigned short, unsigned short, unsigned short, unsigned int)>
int write_channels(const std::vector<unsigned>& v)
{
    return set(static_cast<unsigned short>(v[0]), static_cast<unsigned short>(v[1]),
               static_cast<unsigned short>(v[2]), kTimeoutMs);
}

template <class T, int (*get)(T*, unsigned int)>
int read_register(unsigned& value)
{
    // The getter needs a pointer to the exact register type, so it fills a local that is then
    // widened. value is assigned even when the call fails; it is 0 then, unless the getter stored
    // something.
    T held{};
    const int rc = get(&held, kTimeoutMs);
    value = held;
    return rc;
}

// One row per setting, in the order they are applied. A setting with three readers has a
// value per channel; its write sets every channel to one value, write_three each its own.
struct SettingRow {
    Setting setting;
    const char* name;
    Write write;
    // Null for a setting that has one value only.
    WriteChannels write_three;
    // Readers left out of a row are null, and a non-null second one marks a setting with channels.
    Read read[3];
};

// The row order is the order of the writes to the camera, so moving a row changes behaviour.
const SettingRow kSettings[] = {
    {Setting::adc_config, "ADC configuration", write_register<unsigned short, ls_setadcconfig>, nullptr,
     {read_register<unsigned short, ls_getadcconfig>}},
    {Setting::adc_mux, "ADC multiplexer", write_register<unsigned short, ls_setadcmux>, nullptr,
     {read_register<unsigned short, ls_getadcmux>}},
    {Setting::gain, "ADC gain", write_register<unsigned short, ls_setadc3xpga>, write_channels<ls_setadcpga>,
     {read_register<unsigned short, ls_getadcpga1>, read_register<unsigned short, ls_getadcpga2>,
      read_register<unsigned short, ls_getadcpga3>}},
    {Setting::offset, "ADC offset", write_register<unsigned short, ls_setadc3xoffset>,
     write_channels<ls_setadcoffset>,
     {read_register<unsigned short, ls_getadcoffset1>, read_register<unsigned short, ls_getadcoffset2>,
      read_register<unsigned short, ls_getadcoffset3>}},
    {Setting::mode, "mode", write_register<unsigned char, ls_setmode>, nullptr,
     {read_register<unsigned char, ls_getmode>}},
    {Setting::state, "state", write_register<unsigned char, ls_setstate>, nullptr,
     {read_register<unsigned char, ls_getstate>}},
    {Setting::integration_time, "integration time", write_register<unsigned int, ls_setinttime>, nullptr,
     {read_register<unsigned int, ls_getinttime>}},
    {Setting::i2c_freq, "I2C frequency setting", write_register<unsigned char, ls_seti2cfreq>, nullptr,
     {read_register<unsigned char, ls_geti2cfreq>}},
};

const char* const kChannels[3] = {"red", "green", "blue"};

// Each Setting must have a row in kSettings, because the search result is dereferenced directly.
const SettingRow& row_of(Setting setting)
{
    return *std::find_if(std::begin(kSettings), std::end(kSettings),
                         [setting](const SettingRow& row) { return row.setting == setting; });
}

// Refuses an integration time outside the catalogue's limits for the attached sensor. The
// library itself passes any value on to the camera.
void check_inttime(unsigned int inttime)
{
    unsigned short type = 0, word2 = 0;
    check(ls_getsensortype(&type, &word2, kTimeoutMs),
          "reading the sensor type to check the integration time (--force skips the check)");
    unsigned int shortest = 0, longest = 0;
    check(ls_getminmaxtime(type, &shortest, &longest),
          "looking up the integration-time limits of sensor type " + hex(type) + " (--force skips the check)");
    // Both limits are themselves allowed: with 10 to 4260000000, 10 passes and 9 is refused.
    if (inttime < shortest || inttime > longest) {
        throw UsageError("integration time " + std::to_string(inttime) + " is outside the limits of sensor " +
                         ls_getsensorname(type) + " (" + hex(type) + "): " + std::to_string(shortest) + " to " +
                         std::to_string(longest));
    }
}

// Gives single values the same list form as the channel settings. A requested 0 becomes a list
// holding 0, which is not the same as the empty list for a setting that was not requested.
std::vector<unsigned> one(const std::optional<unsigned>& value)
{
    return value ? std::vector<unsigned>{*value} : std::vector<unsigned>{};
}

} // namespace

bool SettingsChange::any() const
{
    return std::any_of(std::begin(kSettings), std::end(kSettings),
                       [this](const SettingRow& row) { return !asked(row.setting).empty(); });
}

std::vector<unsigned> SettingsChange::asked(Setting setting) const
{
    // There is no default label, so compilers can warn when a new Setting lacks a case here.
    switch (setting) {
    case Setting::adc_config: return one(adc_config);
    case Setting::adc_mux: return one(adc_mux);
    case Setting::gain: return gain;
    case Setting::offset: return offset;
    case Setting::mode: return one(mode);
    case Setting::state: return one(state);
    case Setting::integration_time: return one(integration_time);
    case Setting::i2c_freq: return one(i2c_freq);
    }
    return {};
}

void check_integration_time(const SettingsChange& change)
{
    // With force set, the sensor type is not even read, so the setting can be tried when that read
    // fails.
    if (change.integration_time && !change.force)
        check_inttime(*change.integration_time);
}

const char* setting_name(Setting setting)
{
    return row_of(setting).name;
}

void check_channel_counts(const SettingsChange& change, const std::string& command)
{
    // An empty list means the option was not given and passes. Two values are refused because the
    // writers take either one for all channels or exactly three.
    for (const auto* channels : {&change.gain, &change.offset})
        if (!channels->empty() && channels->size() != 3 && channels->size() != 1)
            throw UsageError(command + ": --gain and --offset take one value or three (red,green,blue)");
}

std::vector<HeldValue> read_setting(Setting setting)
{
    const SettingRow& row = row_of(setting);
    const bool channels = row.read[1] != nullptr;
    std::vector<HeldValue> held;
    // Each channel keeps its own return code, so a failed green read hides neither red nor blue.
    for (int c = 0; c < (channels ? 3 : 1); ++c) {
        HeldValue v;
        v.channel = channels ? kChannels[c] : "";
        v.what = channels ? v.channel + " " + row.name : row.name;
        v.code = row.read[c](v.value);
        held.push_back(v);
    }
    return held;
}

std::vector<AppliedSetting> apply_settings(const SettingsChange& change)
{
    // Both checks come before the first write, so a change refused by either has altered no
    // setting.
    check_channel_counts(change, "settings");
    check_integration_time(change);
    std::vector<AppliedSetting> applied;
    for (const SettingRow& row : kSettings) {
        const std::vector<unsigned> asked = change.asked(row.setting);
        if (asked.empty())
            continue;
        AppliedSetting a{row.setting, row.name, asked, 0, {}};
        // A single value uses the writer that sets all channels at once. Only gain and offset can
        // hold three values, and their rows are the ones with a write_three.
        a.code = asked.size() == 1 ? row.write(asked[0]) : row.write_three(asked);
        // Reading back shows what the camera holds, which may differ from what was asked. After a
        // refused write held stays empty.
        if (a.code == 0)
            a.held = read_setting(row.setting);
        // Stored before the loop is left, so that the refused setting is reported along with those
        // already applied.
        applied.push_back(a);
        if (a.code != 0)
            break;
    }
    return applied;
}

const AppliedSetting* refused_setting(const std::vector<AppliedSetting>& applied)
{
    // The pointer refers into the caller's vector, so it must not outlive that vector or be used
    // after the vector changes.
    return !applied.empty() && applied.back().code != 0 ? &applied.back() : nullptr;
}

void check_applied(const std::vector<AppliedSetting>& applied, const std::string& context)
{
    // Only write codes count here; a failed read-back stays in held for the caller to look at.
    if (const AppliedSetting* refused = refused_setting(applied))
        check(refused->code, "setting the " + refused->name + context);
}

} // namespace kelvane_tool
