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

// What a result code means for the user and what to try, as indented lines that follow
// the "kelvane: ..." line ("\n  meaning: ...\n  try: ..."); empty for a code the tool
// has nothing to add to.
std::string explain(int code);

// The two lines of explain() for a meaning and an advice of the caller's own.
std::string explanation(const std::string& meaning, const std::string& advice);

// Throws a Failure describing and explaining code unless it is 0.
void check(int code, const std::string& what);

} // namespace kelvane_tool
