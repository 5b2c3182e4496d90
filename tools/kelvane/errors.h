// Failures of the tool and how they end it: a Failure exits with status 1, a UsageError
// (a bad or inconsistent argument) with status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane_tool {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "<what failed>: <message of code> (<code>)"
std::string describe(const std::string& what, int code);

// Throws a Failure describing code unless it is 0.
void check(int code, const std::string& what);

} // namespace kelvane_tool
