// The exit status of every `kelvane` command.
#pragma once

namespace kelvane_tool {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;       // a Failure, an output that failed, the camera lost
constexpr int kExitUsage = 2;         // a UsageError: a bad or inconsistent argument
constexpr int kExitInterrupted = 130;  // ended by SIGINT (128 + SIGINT, as shells report it)
constexpr int kExitTerminated = 143;   // a capture ended by SIGTERM (128 + SIGTERM)

} // namespace kelvane_tool
