// A request body read as one JSON value, safely: the whole body and nothing after it, no zero
// byte, and arrays and objects at most kMaxJsonDepth deep, checked while reading, so that no
// deeper value is ever built (copying or printing a value recurses once per level).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelvane_view {

// The deepest body the view takes is {"gains": [r, g, b]}: two levels.
constexpr int kMaxJsonDepth = 4;

struct JsonBody {
    nlohmann::json value;  // discarded (is_discarded()) unless the body was taken
    std::string problem;   // why it was refused, or empty

    bool ok() const { return problem.empty(); }
};

JsonBody parse_json_body(const std::string& body);

} // namespace kelvane_view
