// SIGINT and SIGTERM, caught so that a command ends in order (a capture keeps its data,
// the view closes the camera) instead of being killed.
#pragma once

namespace kelvane_tool {

// Catches SIGINT and SIGTERM while it lives; the previous handlers come back when it goes.
// One at a time.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether a stop signal arrived since construction, and which one (0: none).
    static bool requested() { return caught() != 0; }
    static int caught();
    // The exit status for the caught signal: kExitInterrupted after SIGINT, else kExitSuccess.
    static int exit_status();
};

} // namespace kelvane_tool
