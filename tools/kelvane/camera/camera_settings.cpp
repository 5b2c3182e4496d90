#include "camera/camera_settings.h"

#include "camera/open_camera.h"
#include "camera/errors.h"
#include "kelvane.h"

namespace kelvane_tool {
namespace {

using SetAll = int (*)(unsigned short, unsigned int);
using SetThree = int (*)(unsigned short, unsigned short, unsigned short, unsigned int);

std::string channels_text(const std::vector<unsigned>& values)
{
    if (values.size() == 1)
        return std::to_string(values[0]) + " on all channels";
    return "red " + std::to_string(values[0]) + ", green " + std::to_string(values[1]) + ", blue " +
           std::to_string(values[2]);
}

// Sets a gain or offset on all channels or on each; returns what was set, or "".
std::string set_channels(const std::vector<unsigned>& values, const std::string& what, SetAll set_all,
                         SetThree set_three)
{
    if (values.empty())
        return {};
    const auto v = [&](std::size_t i) { return static_cast<unsigned short>(values[i]); };
    const int rc = values.size() == 1 ? set_all(v(0), kTimeoutMs) : set_three(v(0), v(1), v(2), kTimeoutMs);
    check(rc, "setting the " + what + " before the capture");
    return what + " " + channels_text(values);
}

void append(std::string& text, const std::string& item)
{
    if (item.empty())
        return;
    text += text.empty() ? item : ", " + item;
}

} // namespace

void add_capture_settings_options(CLI::App& command, CaptureSettings& s)
{
    const auto adc_value = CLI::Range(0u, 0x1FFu);
    command.add_option("-t,--inttime", s.inttime, "Integration time to set before recording (as `kelvane set`)");
    command.add_option("--gain", s.gain, "ADC gain to set before recording: one value, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    command.add_option("--offset", s.offset, "ADC offset to set before recording: one value, or red,green,blue")
        ->delimiter(',')
        ->check(adc_value);
    command.add_flag("--force", s.force, "Skip the check of --inttime against the sensor's limits (as `kelvane set`)");
    command.add_option("--mode", s.mode, "Mode (0 to 3) to set before recording")->check(CLI::Range(0u, 3u));
    command.add_option("--settle-lines", s.settle_lines,
                       "Lines dropped after a setting beyond those stored or under way when it was acknowledged")
        ->check(CLI::Range(0u, 1000000u))
        ->capture_default_str();
}

void check_capture_settings(const CaptureSettings& s)
{
    for (const auto* channels : {&s.gain, &s.offset})
        if (!channels->empty() && channels->size() != 3 && channels->size() != 1)
            throw UsageError("capture: --gain and --offset take one value or three (red,green,blue)");
}

std::string apply_capture_settings(const CaptureSettings& s)
{
    if (s.inttime && !s.force)
        check_inttime(*s.inttime);
    std::string done;
    append(done, set_channels(s.gain, "ADC gain", ls_setadc3xpga, ls_setadcpga));
    append(done, set_channels(s.offset, "ADC offset", ls_setadc3xoffset, ls_setadcoffset));
    if (s.mode) {
        check(ls_setmode(static_cast<unsigned char>(*s.mode), kTimeoutMs), "setting the mode before the capture");
        append(done, "mode " + std::to_string(*s.mode));
    }
    if (s.inttime) {
        check(ls_setinttime(*s.inttime, kTimeoutMs), "setting the integration time before the capture");
        append(done, "integration time " + std::to_string(*s.inttime));
    }
    return done;
}

} // namespace kelvane_tool
