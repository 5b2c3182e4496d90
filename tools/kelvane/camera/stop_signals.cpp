/*
 * Records SIGINT or SIGTERM in one atomic that callers poll. The flag and the saved handlers are
 * shared by the whole process, so a second object alive at the same time would overwrite the
 * handlers saved by the first.
 */
#include "camera/stop_signals.h"

#include "camera/exit_codes.h"

#include <atomic>
#include <csignal>

namespace kelvane_tool {
namespace {

std::atomic<int> caught_signal{0};
struct sigaction previous_int {};
struct sigaction previous_term {};

extern "C" void on_stop_signal(int signal)
{
    // Storing the number is all that happens in signal context; ending in order is left to the
    // code that polls.
    caught_signal.store(signal);
}

} // namespace

StopSignals::StopSignals()
{
    caught_signal.store(0);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
}

StopSignals::~StopSignals()
{
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
}

int StopSignals::caught()
{
    return caught_signal.load();
}

int StopSignals::exit_status()
{
    return caught() == SIGINT ? kExitInterrupted : kExitSuccess;
}

} // namespace kelvane_tool
