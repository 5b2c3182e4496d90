/*
 * Turns the camera library's nonzero return codes into Failures that carry its message and the
 * number.
 */
#include "errors.h"

#include "kelvane.h"

namespace kelvane_tool {

std::string describe(const std::string& what, int code)
{
    return what + ": " + ls_geterrorstring(code) + " (" + std::to_string(code) + ")";
}

void check(int code, const std::string& what)
{
    if (code != 0)
        throw Failure(describe(what, code));
}

} // namespace kelvane_tool
