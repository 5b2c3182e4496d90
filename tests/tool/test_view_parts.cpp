// The parts of `kelvane view` that work without a camera or a network: the line cutter,
// the mean over the last lines, the waterfall rows, the request bodies and settings checks,
// the metrics text and the host checks.
#include "view/AccessGuard.h"
#include "camera/line_assembler.h"
#include "view/JsonBody.h"
#include "view/MeanWindow.h"
#include "view/RowBuilder.h"
#include "view/SettingsRequest.h"
#include "view/StatusReport.h"

#include <QHostInfo>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace kelvane_view;
using kelvane_tool::LineAssembler;

namespace {

std::vector<std::uint16_t> constant_line(int pixels, std::uint16_t value)
{
    return std::vector<std::uint16_t>(static_cast<std::size_t>(pixels), value);
}

} // namespace

TEST(LineAssembler, LinesComeOutTheSameWhereverTheTransfersEnd)
{
    constexpr int pixels = 5;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 4 * pixels; ++i) {  // four lines, samples 0x0100 + i
        stream.push_back(static_cast<std::uint8_t>(i));
        stream.push_back(1);
    }
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(9), std::size_t(10), std::size_t(11),
                              stream.size()}) {
        LineAssembler cutter(pixels);
        std::vector<std::uint16_t> out;
        for (std::size_t at = 0; at < stream.size(); at += chunk)
            cutter.feed(stream.data() + at, std::min(chunk, stream.size() - at),
                        [&](const std::uint16_t* s) { out.insert(out.end(), s, s + pixels); });
        ASSERT_EQ(out.size(), 4u * pixels) << "chunk " << chunk;
        for (int i = 0; i < 4 * pixels; ++i)
            EXPECT_EQ(out[i], 0x0100 + i) << "chunk " << chunk;
        EXPECT_EQ(cutter.pending_bytes(), 0u);
    }
}

TEST(LineAssembler, ResetDropsAPartLine)
{
    LineAssembler cutter(2);
    const std::uint8_t part[] = {1, 2, 3};
    int lines = 0;
    cutter.feed(part, sizeof part, [&](const std::uint16_t*) { ++lines; });
    cutter.reset();
    const std::uint8_t line[] = {1, 0, 2, 0};
    std::vector<std::uint16_t> got;
    cutter.feed(line, sizeof line, [&](const std::uint16_t* s) { got.assign(s, s + 2); });
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(got, (std::vector<std::uint16_t>{1, 2}));
}

// Line k holds the value k in every pixel: the mean of lines a..b is (a + b) / 2.
struct MeanCase {
    int lines_fed;
    int length;
    double expected;
};

TEST(MeanWindow, MeanOfTheLastLines)
{
    const MeanCase cases[] = {
        {0, 3, 0.0},                          // nothing seen yet
        {1, 3, 0.0},                          // fewer lines than the window
        {2, 3, 0.5},
        {10, 3, 8.0},                         // lines 7, 8, 9
        {10, 1, 9.0},
        {10, 20, 4.5},                        // all ten
        {1005, MeanWindow::kMaxLines, 504.5},  // the history wraps: lines 5 to 1004
    };
    for (const MeanCase& c : cases) {
        MeanWindow window(4);
        window.set_length(c.length);
        for (int k = 0; k < c.lines_fed; ++k)
            window.add(constant_line(4, static_cast<std::uint16_t>(k)).data());
        std::vector<float> mean;
        window.mean(mean);
        ASSERT_EQ(mean.size(), 4u);
        EXPECT_FLOAT_EQ(mean[0], c.expected) << c.lines_fed << " lines, window " << c.length;
        EXPECT_FLOAT_EQ(mean[3], c.expected);
    }
}

TEST(MeanWindow, ChangingTheLengthCoversLinesAlreadySeen)
{
    MeanWindow window(2);
    for (int k = 0; k < 50; ++k)
        window.add(constant_line(2, static_cast<std::uint16_t>(k)).data());
    std::vector<float> mean;
    window.set_length(10);  // lines 40 to 49
    window.mean(mean);
    EXPECT_FLOAT_EQ(mean[1], 44.5f);
    window.add(constant_line(2, 50).data());  // the window slides: 41 to 50
    window.mean(mean);
    EXPECT_FLOAT_EQ(mean[1], 45.5f);
    window.set_length(0);  // clamped to one line
    EXPECT_EQ(window.length(), 1);
    window.mean(mean);
    EXPECT_FLOAT_EQ(mean[0], 50.0f);
    window.set_length(5000);
    EXPECT_EQ(window.length(), MeanWindow::kMaxLines);
}

TEST(RowBuilder, RowsAreTheMeanOfTheirLinesAndAMarkerStartsARow)
{
    RowBuilder rows(3);
    EXPECT_TRUE(rows.take_rows().empty());
    rows.add(constant_line(3, 10).data(), 0, false);
    rows.add(constant_line(3, 21).data(), 1, false);  // mean 15.5
    rows.add(constant_line(3, 100).data(), 2, true);
    rows.add(constant_line(3, 200).data(), 3, false);
    const auto taken = rows.take_rows();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].first_line, 0u);
    EXPECT_EQ(taken[0].line_count, 2u);
    EXPECT_FALSE(taken[0].marker);
    EXPECT_EQ(taken[0].samples, (std::vector<float>{15.5f, 15.5f, 15.5f}));
    EXPECT_EQ(taken[1].first_line, 2u);
    EXPECT_EQ(taken[1].line_count, 2u);
    EXPECT_TRUE(taken[1].marker);
    EXPECT_EQ(taken[1].samples, (std::vector<float>{150, 150, 150}));
    EXPECT_TRUE(rows.take_rows().empty());
    // A marker on the first line of an empty row makes no empty row before it.
    rows.add(constant_line(3, 7).data(), 4, true);
    const auto next = rows.take_rows();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next[0].marker);
}

TEST(RowBuilder, FullScaleLinesDoNotOverflow)
{
    RowBuilder rows(1);
    for (int k = 0; k < 70000; ++k)  // more than 32 bits of sum
        rows.add(constant_line(1, 65535).data(), static_cast<std::uint64_t>(k), false);
    const auto taken = rows.take_rows();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].samples[0], 65535);
}

namespace {

CameraInfo ilx554b()
{
    CameraInfo c;
    c.sensor_type = 0x1000;
    c.sensor_name = "ILX554B";
    c.limits_known = true;
    c.inttime_min = 1053;
    c.inttime_max = 2100000000;
    return c;
}

} // namespace

TEST(SettingsRequest, GoodBodiesGiveTheChange)
{
    SettingsChange change;
    SettingsProblem problem;
    ASSERT_TRUE(parse_settings(R"({"integration_time": 1053, "gains": 511, "offsets": [0, 1, 2], "mode": 3})",
                               ilx554b(), change, problem))
        << problem.reason;
    EXPECT_EQ(change.integration_time, 1053u);
    EXPECT_EQ(change.gains, (std::vector<unsigned>{511}));
    EXPECT_EQ(change.offsets, (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(change.mode, 3u);
    SettingsChange top;
    ASSERT_TRUE(parse_settings(R"({"integration_time": 2100000000})", ilx554b(), top, problem));
    EXPECT_EQ(top.integration_time, 2100000000u);
    EXPECT_FALSE(top.mode);
    EXPECT_TRUE(top.gains.empty());
}

TEST(SettingsRequest, IntegrationTimeIsRefusedWhenTheSensorsLimitsAreUnknown)
{
    CameraInfo unknown = ilx554b();
    unknown.limits_known = false;
    SettingsChange change;
    SettingsProblem problem;
    EXPECT_FALSE(parse_settings(R"({"integration_time": 10000})", unknown, change, problem));
    EXPECT_EQ(problem.field, "integration_time");
    EXPECT_TRUE(parse_settings(R"({"mode": 1})", unknown, change, problem));
}

namespace {

// text nested depth levels deep in arrays: [[[...text...]]]
std::string nested(const std::string& text, std::size_t depth)
{
    return std::string(depth, '[') + text + std::string(depth, ']');
}

struct BodyCase {
    std::string body;
    const char* problem;  // a part of the reason, or nullptr when the body is taken
};

} // namespace

TEST(JsonBody, OnlyAWholeShallowJsonValueIsTaken)
{
    using namespace std::string_literals;
    const BodyCase cases[] = {
        {R"( {"gains": [1, 2, 3]} )", nullptr},
        {nested("1", kMaxJsonDepth), nullptr},
        {R"({"a": {"b": {"c": {"d": 1}}}})", nullptr},
        {nested("1", kMaxJsonDepth + 1), "deep"},
        {R"({"a": {"b": {"c": {"d": {}}}}})", "deep"},
        {"{\"gains\":" + nested("1", 100000) + "}", "deep"},
        {"{\"gains\":5}\0junk"s, "zero byte"},
        {"\0"s, "zero byte"},
        {R"({"gains":5} junk)", "not valid JSON (at byte 13)"},
        {R"({"gains":5}{})", "not valid JSON"},
        {R"({"gains":5}])", "not valid JSON"},
        {R"(/* note */ {"gains":5})", "not valid JSON"},
        {R"({"gains":5)", "not valid JSON"},
        {R"({"gains":1e400})", "too large"},
        {"", "not valid JSON"},
    };
    for (const BodyCase& c : cases) {
        const JsonBody parsed = parse_json_body(c.body);
        const std::string shown = c.body.substr(0, 40);
        if (!c.problem) {
            EXPECT_TRUE(parsed.ok()) << shown << ": " << parsed.problem;
            EXPECT_FALSE(parsed.value.is_discarded()) << shown;
        } else {
            EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << shown << ": " << parsed.problem;
            EXPECT_TRUE(parsed.value.is_discarded()) << shown;
        }
    }
}

TEST(SettingsRequest, ADeeplyNestedValueIsRefusedBeforeItIsBuilt)
{
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    for (const std::string& body : {"{\"gains\":" + nested("1", 100000) + "}", "{\"offsets\":" + objects + "}"}) {
        SettingsChange change;
        SettingsProblem problem;
        EXPECT_FALSE(parse_settings(body, ilx554b(), change, problem));
        EXPECT_NE(problem.reason.find("more than 4 deep"), std::string::npos) << problem.reason;
        EXPECT_TRUE(change.gains.empty() && change.offsets.empty());
    }
    SettingsChange change;
    SettingsProblem problem;
    EXPECT_FALSE(parse_settings(std::string("{\"mode\":1}\0{\"mode\":9}", 21), ilx554b(), change, problem));
    EXPECT_NE(problem.reason.find("zero byte"), std::string::npos) << problem.reason;
}

namespace {

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '_';
}

// A metric or label name at text[at], as this view writes them; moves at past it.
std::string read_name(const std::string& text, std::size_t& at)
{
    const std::size_t start = at;
    while (at < text.size() && is_name_char(text[at]))
        ++at;
    return text.substr(start, at - start);
}

// A quoted label value at text[at], unescaped into value; moves at past the closing quote.
bool read_label_value(const std::string& text, std::size_t& at, std::string& value)
{
    if (at >= text.size() || text[at++] != '"')
        return false;
    for (value.clear(); at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c == '\n')
            return false;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++at == text.size() || std::string("\\\"n").find(text[at]) == std::string::npos)
            return false;
        value += text[at] == 'n' ? '\n' : text[at];
    }
    return false;
}

// One line of the Prometheus text format, read strictly: a HELP or TYPE comment, or a sample
// with at most one label (its value unescaped into label) and a number.
bool read_exposition_line(const std::string& line, std::string& name, std::string& label)
{
    for (const char* comment : {"# HELP ", "# TYPE "}) {
        if (line.rfind(comment, 0) != 0)
            continue;
        std::size_t at = 7;
        const bool named = !read_name(line, at).empty() && at < line.size() && line[at] == ' ';
        const std::string rest = named ? line.substr(at + 1) : std::string();
        return named && (comment[2] == 'H' ? !rest.empty() : rest == "counter" || rest == "gauge");
    }
    std::size_t at = 0;
    name = read_name(line, at);
    label.clear();
    if (name.empty())
        return false;
    if (at < line.size() && line[at] == '{') {
        ++at;
        if (read_name(line, at).empty() || at >= line.size() || line[at++] != '=' ||
            !read_label_value(line, at, label) || at >= line.size() || line[at++] != '}')
            return false;
    }
    if (at >= line.size() || line[at++] != ' ')
        return false;
    const std::string value = line.substr(at);
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    return !value.empty() && !std::isspace(static_cast<unsigned char>(value[0])) && *end == '\0';
}

} // namespace

TEST(StatusReport, MetricsParseWithLongSerialsAndOnesThatNeedEscapes)
{
    for (const std::string& serial : {std::string(200, 'S'), std::string("K\"V\\0\n1\\\"") + std::string(150, 'x')}) {
        CameraInfo camera;
        camera.serial = serial;
        StreamStats stats;
        stats.state = StreamState::streaming;
        stats.lines = 123456789012345ull;
        stats.lines_per_second = 1.0 / 3.0;
        const std::string text = metrics_text(camera, stats, ServerFigures{2, 5, 1});
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        std::istringstream lines(text);
        std::string line, name, label;
        int samples = 0, labelled = 0;
        while (std::getline(lines, line)) {
            ASSERT_TRUE(read_exposition_line(line, name, label)) << line;
            if (line[0] == '#')
                continue;
            ++samples;
            if (name == "kelvane_view_state" || label.empty())
                continue;
            EXPECT_EQ(label, serial) << line;
            ++labelled;
            const std::string value = line.substr(line.rfind(' ') + 1);
            if (name == "kelvane_view_lines_total") {
                EXPECT_EQ(value, "123456789012345");
            } else if (name == "kelvane_view_lines_per_second") {
                EXPECT_DOUBLE_EQ(std::stod(value), 1.0 / 3.0);
            }
        }
        EXPECT_EQ(samples, 15);
        EXPECT_EQ(labelled, 9);
    }
}

TEST(AccessGuard, TokensAreLongRandomAndNewEachRun)
{
    AccessGuard a, b;
    EXPECT_EQ(a.token().size(), 64);
    EXPECT_NE(a.token(), b.token());
}

TEST(AccessGuard, TheTokenComesAsABearerHeaderOrAQueryParameter)
{
    AccessGuard guard;
    const QByteArray t = guard.token();
    EXPECT_TRUE(guard.has_token(t, ""));
    EXPECT_TRUE(guard.has_token("", "Bearer " + t));
    EXPECT_TRUE(guard.has_token("", "bearer  " + t));
    EXPECT_FALSE(guard.has_token("", ""));
    EXPECT_FALSE(guard.has_token(t.left(63), ""));
    EXPECT_FALSE(guard.has_token(t + "0", ""));
    EXPECT_FALSE(guard.has_token("", t));
    EXPECT_FALSE(guard.has_token("", "Basic " + t));
    EXPECT_FALSE(guard.has_token("", "Bearer"));
    EXPECT_FALSE(guard.has_token("", "Bearer " + t.left(63) + "x"));
}

TEST(AccessGuard, AnHttpsServerTakesItsOwnHttpsOriginOnly)
{
    AccessGuard guard;
    guard.listening_on(QHostAddress::LocalHost, 8443, true);
    EXPECT_TRUE(guard.origin_allowed("https://127.0.0.1:8443"));
    EXPECT_FALSE(guard.origin_allowed("http://127.0.0.1:8443"));
    guard.listening_on(QHostAddress::LocalHost, 443, true);
    EXPECT_TRUE(guard.host_allowed("127.0.0.1"));  // port 443 may go unsaid
}

struct HostCase {
    const char* host;
    bool allowed;
};

TEST(AccessGuard, HostHeadersOfALoopbackServer)
{
    AccessGuard guard;
    guard.listening_on(QHostAddress::LocalHost, 8150);
    const HostCase cases[] = {
        {"127.0.0.1:8150", true}, {"localhost:8150", true}, {"LocalHost:8150", true},
        {"127.0.0.1:8151", false}, {"127.0.0.1", false},   {"evil.example:8150", false},
        {"127.0.0.1.evil.example:8150", false}, {"", false}, {"127.0.0.1:", false},
        {"127.0.0.1:8150x", false}, {"[::1]:8150", false}, {"127.0.0.1:99999", false},
    };
    for (const HostCase& c : cases)
        EXPECT_EQ(guard.host_allowed(c.host), c.allowed) << c.host;
    EXPECT_TRUE(guard.origin_allowed("http://127.0.0.1:8150"));
    EXPECT_TRUE(guard.origin_allowed("http://localhost:8150"));
    EXPECT_FALSE(guard.origin_allowed("https://127.0.0.1:8150"));
    EXPECT_FALSE(guard.origin_allowed("http://evil.example:8150"));
    EXPECT_FALSE(guard.origin_allowed("null"));
}

TEST(AccessGuard, AnIpv6ServerAndAWildcardServer)
{
    AccessGuard v6;
    v6.listening_on(QHostAddress::LocalHostIPv6, 80);
    EXPECT_TRUE(v6.host_allowed("[::1]:80"));
    EXPECT_TRUE(v6.host_allowed("[::1]"));  // port 80 may go unsaid
    EXPECT_FALSE(v6.host_allowed("[::2]:80"));
    EXPECT_EQ(v6.printable_host(), "[::1]");

    AccessGuard any;
    any.listening_on(QHostAddress::AnyIPv4, 9000);
    EXPECT_TRUE(any.host_allowed("127.0.0.1:9000"));
    EXPECT_TRUE(any.host_allowed((QHostInfo::localHostName() + ":9000").toLatin1()));
    EXPECT_FALSE(any.host_allowed("rebound.example:9000"));
}
