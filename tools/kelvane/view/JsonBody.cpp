#include "JsonBody.h"

namespace kelvane_view {
namespace {

using nlohmann::json;

// Reads the body without building anything: counts the nesting and stops at the first level
// too deep or the first syntax error. nlohmann's parser keeps its own nesting on the heap, so
// this pass does not recurse on the input.
class DepthCheck : public nlohmann::json_sax<json> {
public:
    std::string problem;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override
    {
        problem = "the body is not valid JSON (at byte " + std::to_string(position) + ")";
        return false;
    }

private:
    bool enter()
    {
        if (++depth_ <= kMaxJsonDepth)
            return true;
        problem = "the body nests arrays and objects more than " + std::to_string(kMaxJsonDepth) + " deep";
        return false;
    }

    bool leave()
    {
        --depth_;
        return true;
    }

    int depth_ = 0;
};

} // namespace

JsonBody parse_json_body(const std::string& body)
{
    JsonBody out{json(json::value_t::discarded), {}};
    // The JSON reader ends its input at a zero byte; a body that has one is not JSON.
    if (body.find('\0') != std::string::npos) {
        out.problem = "the body contains a zero byte";
        return out;
    }
    DepthCheck check;
    if (!json::sax_parse(body, &check) && check.problem.empty())
        check.problem = "the body is not valid JSON";
    if (!check.problem.empty()) {
        out.problem = std::move(check.problem);
        return out;
    }
    out.value = json::parse(body, nullptr, false);
    return out;
}

} // namespace kelvane_view
