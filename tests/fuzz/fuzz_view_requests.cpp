// libFuzzer target for the checks that kelvane view makes on what a client sends: the HTTP
// request reader, the WebSocket frame reader, request bodies as JSON and the settings. Input:
// one byte that picks the check (and a variant of it), the rest is what the client sent.
// Besides crashes and sanitizer findings (a stack overflow among them) it stops on any broken
// invariant of the checks, among them: bytes read in pieces give what they give read whole.
#include "view/HttpRequestReader.h"
#include "view/JsonBody.h"
#include "view/SettingsRequest.h"
#include "view/WebSocketCodec.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace kelvane_view;

void require(bool condition)
{
    if (!condition)
        abort();
}

// Levels of arrays and objects in value (its depth is bounded where this is called).
int depth_of(const json& value)
{
    int deepest = 0;
    if (value.is_structured())
        for (const auto& item : value)
            deepest = std::max(deepest, depth_of(item));
    return value.is_structured() ? deepest + 1 : 0;
}

// A body is taken exactly when it is one JSON value, shallow enough, with no zero byte.
void check_json_body(const std::string& input, unsigned char)
{
    const JsonBody body = parse_json_body(input);
    const bool json_text = input.find('\0') == std::string::npos && json::accept(input);
    require(body.ok() == !body.value.is_discarded());
    if (body.ok()) {
        require(json_text);
        require(depth_of(body.value) <= kMaxJsonDepth);
        require(!body.value.dump().empty());  // printing recurses once per level
    } else {
        require(!body.problem.empty());
        require(!json_text || body.problem.find("deep") != std::string::npos);
    }
}

// A change that is taken is within every limit, and only a taken body gives one.
void check_settings(const std::string& input, unsigned char variant)
{
    CameraInfo camera;
    camera.sensor_name = "ILX554B";
    camera.limits_known = (variant & 1) != 0;
    camera.inttime_min = 1053;
    camera.inttime_max = 2100000000;
    SettingsChange change;
    SettingsProblem problem;
    if (!parse_settings(input, camera, change, problem)) {
        require(!problem.reason.empty());
        require(!problem.min || (problem.max && *problem.min <= *problem.max));
        return;
    }
    require(parse_json_body(input).ok());
    require(change.integration_time || change.mode || !change.gains.empty() || !change.offsets.empty());
    require(!change.integration_time ||
            (camera.limits_known && *change.integration_time >= camera.inttime_min &&
             *change.integration_time <= camera.inttime_max));
    require(!change.mode || *change.mode <= kModeMax);
    for (const auto* channels : {&change.gains, &change.offsets}) {
        require(channels->empty() || channels->size() == 1 || channels->size() == 3);
        for (unsigned v : *channels)
            require(v <= kAdcMax);
    }
}

// What a reader made of a client's bytes: the requests, then how it stood at the end.
struct HttpReading {
    std::vector<HttpRequest> requests;
    HttpRequestReader::State state = HttpRequestReader::State::reading;
    int status = 0;
};

HttpReading read_requests(const std::string& input, std::size_t piece, const HttpRequestReader::Limits& limits)
{
    HttpRequestReader reader(limits);
    HttpReading out;
    std::size_t at = 0;
    while (at < input.size() && reader.state() != HttpRequestReader::State::failed) {
        const std::size_t n = std::min(piece, input.size() - at);
        const std::size_t used = reader.feed(input.data() + at, n);
        require(used <= n);
        at += used;
        if (reader.state() == HttpRequestReader::State::complete)
            out.requests.push_back(reader.take());
        else
            require(used == n || reader.state() == HttpRequestReader::State::failed);
    }
    out.state = reader.state();
    out.status = reader.error_status();
    if (out.state == HttpRequestReader::State::failed)
        require(out.status == 400 || out.status == 413 || out.status == 431 || out.status == 501);
    return out;
}

bool same_request(const HttpRequest& a, const HttpRequest& b)
{
    return a.method == b.method && a.target == b.target && a.minor_version == b.minor_version &&
           a.headers == b.headers && a.body == b.body;
}

// Every request read is within the limits and well formed, in whatever pieces it arrives.
void check_request_reader(const std::string& input, unsigned char variant)
{
    // Small limits, so that every one of them is reached, or the view's own.
    const HttpRequestReader::Limits limits =
        (variant & 1) ? HttpRequestReader::Limits{} : HttpRequestReader::Limits{256, 8, 64};
    const HttpReading whole = read_requests(input, input.size(), limits);
    const HttpReading pieces = read_requests(input, 1 + (variant >> 1), limits);
    require(whole.state == pieces.state && whole.status == pieces.status);
    require(whole.requests.size() == pieces.requests.size());
    for (std::size_t i = 0; i < whole.requests.size(); ++i) {
        const HttpRequest& r = whole.requests[i];
        require(same_request(r, pieces.requests[i]));
        require(!r.method.isEmpty() && r.target.startsWith('/'));
        require(r.headers.size() <= limits.headers);
        require(static_cast<std::size_t>(r.body.size()) <= limits.body_bytes);
        require(r.body.size() == r.header("content-length").toLongLong());
        for (const auto& header : r.headers)
            require(header.first == header.first.toLower());
    }
}

std::vector<WebSocketCodec::Event> read_frames(const std::string& input, std::size_t piece)
{
    WebSocketCodec codec;
    std::vector<WebSocketCodec::Event> events;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        codec.feed(input.data() + at, std::min(piece, input.size() - at));
        while (codec.has_event())
            events.push_back(codec.take_event());
    }
    return events;
}

// A page's frames give the same events in whatever pieces they arrive; messages stay within
// the limit, and nothing follows a close or a fault.
void check_websocket_reader(const std::string& input, unsigned char variant)
{
    using Kind = WebSocketCodec::Event::Kind;
    const auto whole = read_frames(input, input.size() + 1);
    const auto pieces = read_frames(input, 1 + variant);
    require(whole.size() == pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const auto& e = whole[i];
        require(e.kind == pieces[i].kind && e.payload == pieces[i].payload && e.close_code == pieces[i].close_code);
        require(static_cast<std::size_t>(e.payload.size()) <= WebSocketCodec::kMaxMessage);
        const bool last = e.kind == Kind::close || e.kind == Kind::error;
        require(!last || i + 1 == whole.size());
        require(e.kind != Kind::error || e.close_code == WebSocketCodec::protocol_error ||
                e.close_code == WebSocketCodec::too_big);
    }
}

// One entry per check: the input's first byte picks one with its low three bits (a new check
// goes at the end, so that the seeds keep their meaning) and the variant with the others.
using Check = void (*)(const std::string& input, unsigned char variant);
constexpr Check kChecks[] = {check_json_body, check_settings, check_request_reader, check_websocket_reader};
constexpr unsigned kCheckCount = sizeof kChecks / sizeof kChecks[0];
static_assert(kCheckCount <= 8, "three bits pick the check");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    kChecks[(data[0] & 7u) % kCheckCount](input, static_cast<unsigned char>(data[0] >> 3));
    return 0;
}
