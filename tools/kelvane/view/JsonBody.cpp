#include "JsonBody.h"

namespace kelvane_view {

using nlohmann::json;

JsonBody parse_json_body(const std::string& body)
{
    JsonBody out{json(json::value_t::discarded), {}};
    // The JSON reader ends its input at a zero byte; a body that has one is not JSON.
    if (body.find('\0') != std::string::npos) {
        out.problem = "the body contains a zero byte";
        return out;
    }
    // The reader keeps its nesting on the heap. An array or object that starts too deep is
    // dropped as it starts, with all inside it, so that no value deeper than the limit is built.
    bool too_deep = false;
    const json::parser_callback_t depth_check = [&too_deep](int depth, json::parse_event_t event, json&) {
        const bool starts = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (starts && depth >= kMaxJsonDepth)  // depth: the arrays and objects around this one
            too_deep = true;
        return !too_deep;
    };
    try {
        json value = json::parse(body, depth_check);  // the whole body: nothing may follow the value
        if (too_deep)
            out.problem = "the body nests arrays and objects more than " + std::to_string(kMaxJsonDepth) + " deep";
        else
            out.value = std::move(value);
    } catch (const json::parse_error& e) {
        out.problem = "the body is not valid JSON (at byte " + std::to_string(e.byte) + ")";
    } catch (const json::out_of_range&) {
        out.problem = "the body has a number too large for a double";
    }
    return out;
}

} // namespace kelvane_view
