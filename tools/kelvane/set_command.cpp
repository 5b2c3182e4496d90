// `kelvane set`: integration time, mode and state.
#include "camera.h"
#include "commands.h"
#include "errors.h"
#include "kelvane.h"

#include <cstdio>
#include <memory>
#include <optional>

namespace kelvane_tool {
namespace {

struct SetOptions {
    CameraSelection selection;
    std::optional<unsigned int> inttime;
    std::optional<unsigned> mode;
    std::optional<unsigned> state;
};

bool nothing_to_set(const SetOptions& o)
{
    return !o.inttime && !o.mode && !o.state;
}

int run_set(const SetOptions& o)
{
    if (nothing_to_set(o))
        throw UsageError("set: nothing to set (see kelvane set --help)");

    OpenCamera camera(o.selection);

    if (o.mode) {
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
    check(camera.close(), "closing the camera");
    return 0;
}

} // namespace

Command add_set_command(CLI::App& parent)
{
    auto o = std::make_shared<SetOptions>();
    auto* app = parent.add_subcommand("set", "Change camera settings");
    app->footer("Settings are applied in this order: mode, state, integration time.");
    add_selection_options(*app, o->selection);
    app->add_option("-t,--inttime", o->inttime,
                    "Integration time");
    app->add_option("--mode", o->mode, "Mode (0 to 3)")->check(CLI::Range(0u, 3u));
    app->add_option("--state", o->state, "State (0 or 1)")->check(CLI::Range(0u, 1u));
    return {app, [o] { return run_set(*o); }};
}

} // namespace kelvane_tool
