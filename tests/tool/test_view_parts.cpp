// The parts of `kelvane view` that work without a camera or a network: the line cutter,
// the mean over the last lines, the waterfall rows, the request bodies and settings checks,
// the metrics text and the host checks.
#include "view/AccessGuard.h"
#include "camera/line_assembler.h"
#include "view/FrameEncoder.h"
#include "view/JsonBody.h"
#include "view/MeanWindow.h"
#include "view/RowBuilder.h"
#include "view/SettingsRequest.h"
#include "view/StatusReport.h"
#include "view/ViewProcessing.h"

#include <QHostInfo>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace kelvane_view;
using kelvane_tool::LineAssembler;

namespace {

// Equal pixels make the expected mean plain to work out. Callers pass data() of the temporary,
// which dies at the end of the statement, so the code under test has to copy or use the samples
// before it returns.
std::vector<std::uint16_t> constant_line(int pixels, std::uint16_t value)
{
    return std::vector<std::uint16_t>(static_cast<std::size_t>(pixels), value);
}

} // namespace

// A line is 5 samples of 2 bytes, so the stream is 40 bytes. Chunks of 1, 3, 9 and 11 bytes end
// inside samples at changing places, 10 ends on each line, and the last chunk holds all four lines
// in one feed.
TEST(LineAssembler, LinesComeOutTheSameWhereverTheTransfersEnd)
{
    constexpr int pixels = 5;
    std::vector<std::uint8_t> stream;
    // The low byte comes first: sample 3 is the bytes 03 01, which must read as 0x0103.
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
        // This has to stop the test on a mismatch, since the loop below indexes out up to this
        // size.
        ASSERT_EQ(out.size(), 4u * pixels) << "chunk " << chunk;
        for (int i = 0; i < 4 * pixels; ++i)
            EXPECT_EQ(out[i], 0x0100 + i) << "chunk " << chunk;
        EXPECT_EQ(cutter.pending_bytes(), 0u);
    }
}

// Three bytes of a four-byte line are held back when reset() is called. Were they kept, the next
// feed would complete a line from 1, 2, 3, 1 and give the samples 513 and 259 instead of 1 and 2.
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
    // The lines fed hold 0 to lines_fed - 1. With 10 fed and a window of 3, the mean is (7 + 9) /
    // 2 = 8.
    int lines_fed;
    // May be more than the lines fed; the mean then covers the lines there are.
    int length;
    double expected;
};

// Each case uses a new window, so no history passes from one to the next. The first and last pixel
// are both checked, because a slip in the pixel count would show at the end of the line.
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
        // The vector starts empty and mean() sizes it to the pixel count, also when no line was
        // fed; the values are then 0.
        std::vector<float> mean;
        window.mean(mean);
        ASSERT_EQ(mean.size(), 4u);
        EXPECT_FLOAT_EQ(mean[0], c.expected) << c.lines_fed << " lines, window " << c.length;
        EXPECT_FLOAT_EQ(mean[3], c.expected);
    }
}

// The history is kept whatever the window length is, so a longer window can be filled at once from
// lines that went by before the change.
TEST(MeanWindow, ChangingTheLengthCoversLinesAlreadySeen)
{
    MeanWindow window(2);
    for (int k = 0; k < 50; ++k)
        window.add(constant_line(2, static_cast<std::uint16_t>(k)).data());
    std::vector<float> mean;
    // The mean of 40 to 49 is 44.5, and one more line moves it to 45.5. A running sum would have
    // to be made again from the history here.
    window.set_length(10);  // lines 40 to 49
    window.mean(mean);
    EXPECT_FLOAT_EQ(mean[1], 44.5f);
    window.add(constant_line(2, 50).data());  // the window slides: 41 to 50
    window.mean(mean);
    EXPECT_FLOAT_EQ(mean[1], 45.5f);
    // With the length at 1, the mean is the newest line alone, 50.
    window.set_length(0);  // clamped to one line
    EXPECT_EQ(window.length(), 1);
    window.mean(mean);
    EXPECT_FLOAT_EQ(mean[0], 50.0f);
    window.set_length(5000);
    EXPECT_EQ(window.length(), MeanWindow::kMaxLines);
}

// A row gathers lines until it is taken or a marked line arrives. The marked line closes the row
// before it and is the first of the new one.
TEST(RowBuilder, RowsAreTheMeanOfTheirLinesAndAMarkerStartsARow)
{
    RowBuilder rows(3);
    EXPECT_TRUE(rows.take_rows().empty());
    // The second argument is the line's number in the stream, which the row reports as first_line;
    // the third says whether the line carries a marker.
    rows.add(constant_line(3, 10).data(), 0, false);
    rows.add(constant_line(3, 21).data(), 1, false);  // mean 15.5
    rows.add(constant_line(3, 100).data(), 2, true);
    rows.add(constant_line(3, 200).data(), 3, false);
    // Taking also closes the row still being gathered: the second row comes out with its two lines
    // although no marker followed it.
    const auto taken = rows.take_rows();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].first_line, 0u);
    EXPECT_EQ(taken[0].line_count, 2u);
    EXPECT_FALSE(taken[0].marker);
    // The mean of 10 and 21 keeps its half; a mean in whole numbers would give 15.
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

// 70000 lines of 65535 sum to 4587450000, above the 32-bit limit of 4294967295. A sum that wrapped
// would be 292482704 and give a mean of about 4178.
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

// A camera whose integration time limits are known. The tests below use both limits as accepted
// values, so changing them here means changing the bodies there.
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

// A single number for gains becomes a list of one and an array is kept as it is. The lowest and
// the highest integration time are both accepted, so the range includes its ends.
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
    // A new change, so that the checks for absent fields do not see values left by the first body.
    SettingsChange top;
    ASSERT_TRUE(parse_settings(R"({"integration_time": 2100000000})", ilx554b(), top, problem));
    EXPECT_EQ(top.integration_time, 2100000000u);
    EXPECT_FALSE(top.mode);
    EXPECT_TRUE(top.gains.empty());
}

// Without known limits there is no range to hold the value to, so the field is refused and named,
// while a body with other fields still passes for the same camera.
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

// Depth counts arrays and objects alike. Four nested objects pass; a fifth is too deep even when
// empty. Text after a complete value is refused, as are comments and numbers beyond a double.
TEST(JsonBody, OnlyAWholeShallowJsonValueIsTaken)
{
    using namespace std::string_literals;
    // The s suffix keeps the zero byte and what follows it in the string; a plain literal would
    // end at the zero. In the junk case, the value takes 11 bytes and the blank is the twelfth, so
    // the fault is at byte 13, counted from one.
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
        // Bodies run to 200000 characters and more, so a failure message shows the first 40.
        const std::string shown = c.body.substr(0, 40);
        if (!c.problem) {
            EXPECT_TRUE(parsed.ok()) << shown << ": " << parsed.problem;
            EXPECT_FALSE(parsed.value.is_discarded()) << shown;
        } else {
            // A refused body must give a discarded value too, so that a caller cannot go on with
            // part of it.
            EXPECT_NE(parsed.problem.find(c.problem), std::string::npos) << shown << ": " << parsed.problem;
            EXPECT_TRUE(parsed.value.is_discarded()) << shown;
        }
    }
}

// The depth has to be checked without recursing into the value: 100000 levels could exhaust the
// stack, both while parsing and while the built value is destroyed.
TEST(SettingsRequest, ADeeplyNestedValueIsRefusedBeforeItIsBuilt)
{
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    // Arrays and objects are both tried, under known field names, so the refusal cannot come from
    // an unknown field. The change must stay as it was.
    for (const std::string& body : {"{\"gains\":" + nested("1", 100000) + "}", "{\"offsets\":" + objects + "}"}) {
        SettingsChange change;
        SettingsProblem problem;
        EXPECT_FALSE(parse_settings(body, ilx554b(), change, problem));
        EXPECT_NE(problem.reason.find("more than 4 deep"), std::string::npos) << problem.reason;
        EXPECT_TRUE(change.gains.empty() && change.offsets.empty());
    }
    SettingsChange change;
    SettingsProblem problem;
    // The body is 10 + 1 + 10 bytes. Up to the zero byte it is a good body by itself, so a reader
    // that stopped there would accept mode 1 and ignore the rest.
    EXPECT_FALSE(parse_settings(std::string("{\"mode\":1}\0{\"mode\":9}", 21), ilx554b(), change, problem));
    EXPECT_NE(problem.reason.find("zero byte"), std::string::npos) << problem.reason;
}

namespace {

// Narrower than the Prometheus format, which also allows capitals, digits and, in metric names,
// colons. A metric with a digit in its name would fail this reader until the set is widened.
bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || c == '_';
}

// A metric or label name at text[at], as this view writes them; moves at past it.
std::string read_name(const std::string& text, std::size_t& at)
{
    // With no name at this place the result is empty and at does not move; the callers take that
    // as a fault.
    const std::size_t start = at;
    while (at < text.size() && is_name_char(text[at]))
        ++at;
    return text.substr(start, at - start);
}

// A quoted label value at text[at], unescaped into value; moves at past the closing quote.
bool read_label_value(const std::string& text, std::size_t& at, std::string& value)
{
    // The condition also steps past the opening quote. After a failure, at may stand anywhere, so
    // the caller has to give up the line.
    if (at >= text.size() || text[at++] != '"')
        return false;
    for (value.clear(); at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // A newline in a label value has to be written as \n; a raw one would break the line.
        if (c == '\n')
            return false;
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash must be followed by a backslash, a quote or n. The increment comes first, so
        // a backslash at the end of the text is caught before text[at] is read.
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
        // Both prefixes are 7 characters long, so the metric's name starts at 7.
        std::size_t at = 7;
        // The order matters: read_name moves at to the end of the name, and the tests after it
        // look at that place.
        const bool named = !read_name(line, at).empty() && at < line.size() && line[at] == ' ';
        const std::string rest = named ? line.substr(at + 1) : std::string();
        // comment[2] is the H of HELP or the T of TYPE. HELP needs some text after the name; TYPE
        // takes counter or gauge and refuses the format's other types. A comment line leaves the
        // caller's name and label untouched.
        return named && (comment[2] == 'H' ? !rest.empty() : rest == "counter" || rest == "gauge");
    }
    std::size_t at = 0;
    name = read_name(line, at);
    label.clear();
    if (name.empty())
        return false;
    if (at < line.size() && line[at] == '{') {
        ++at;
        // Each at++ steps past the character it has just compared, and the bound is tested before
        // it. A second label fails, because a comma stands where the closing brace is expected.
        if (read_name(line, at).empty() || at >= line.size() || line[at++] != '=' ||
            !read_label_value(line, at, label) || at >= line.size() || line[at++] != '}')
            return false;
    }
    if (at >= line.size() || line[at++] != ' ')
        return false;
    const std::string value = line.substr(at);
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    // strtod skips leading white space, so a second blank before the number is refused separately.
    // Anything after the number, such as a timestamp, leaves end short of the terminator and
    // fails.
    return !value.empty() && !std::isspace(static_cast<unsigned char>(value[0])) && *end == '\0';
}

} // namespace

TEST(StatusReport, MetricsParseWithLongSerialsAndOnesThatNeedEscapes)
{
    // The second serial holds quotes, backslashes and a newline, the three characters that need an
    // escape. A newline written raw would split the sample for getline, and the strict reader
    // would refuse the piece.
    for (const std::string& serial : {std::string(200, 'S'), std::string("K\"V\\0\n1\\\"") + std::string(150, 'x')}) {
        CameraInfo camera;
        camera.serial = serial;
        StreamStats stats;
        stats.state = StreamState::streaming;
        // Values that a default float format would spoil: six significant digits would turn this
        // count into 1.23457e+14, and one third needs 17 digits to read back exactly.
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
            // The state metric has a label that is not compared with the serial, and some samples
            // have no label at all.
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
        // The counts make sure that no metric is lost and that the serial really was compared. A
        // metric added to the report needs them changed.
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

// The first argument is the token from the query, the second the whole Authorization header;
// either one is enough. The scheme is matched in any case and may be followed by more than one
// blank, but a token with no scheme or with another one is refused. A shortened or lengthened
// token fails too, so the comparison covers the whole length.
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

// The third argument of listening_on() selects HTTPS, which changes both the scheme an origin must
// have and the port that may be left out.
TEST(AccessGuard, AnHttpsServerTakesItsOwnHttpsOriginOnly)
{
    AccessGuard guard;
    guard.listening_on(QHostAddress::LocalHost, 8443, true);
    EXPECT_TRUE(guard.origin_allowed("https://127.0.0.1:8443"));
    EXPECT_FALSE(guard.origin_allowed("http://127.0.0.1:8443"));
    // A second call replaces the address and port the guard compares with.
    guard.listening_on(QHostAddress::LocalHost, 443, true);
    EXPECT_TRUE(guard.host_allowed("127.0.0.1"));  // port 443 may go unsaid
}

struct HostCase {
    const char* host;
    bool allowed;
};

// The name is compared as a whole and without regard to case, so a longer name that begins with
// the address is refused. The port must be there because 8150 is not HTTP's default, and it has to
// be a clean number. [::1] is refused since this server listens on the IPv4 loopback address.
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
    // Browsers send the word null as the origin of a page that has none, such as one in a
    // sandboxed frame.
    EXPECT_FALSE(guard.origin_allowed("null"));
}

TEST(AccessGuard, AnIpv6ServerAndAWildcardServer)
{
    AccessGuard v6;
    v6.listening_on(QHostAddress::LocalHostIPv6, 80);
    EXPECT_TRUE(v6.host_allowed("[::1]:80"));
    EXPECT_TRUE(v6.host_allowed("[::1]"));  // port 80 may go unsaid
    EXPECT_FALSE(v6.host_allowed("[::2]:80"));
    // The brackets are needed in a URL, where the colons of the address would otherwise run into
    // the port.
    EXPECT_EQ(v6.printable_host(), "[::1]");

    AccessGuard any;
    any.listening_on(QHostAddress::AnyIPv4, 9000);
    EXPECT_TRUE(any.host_allowed("127.0.0.1:9000"));
    // A wildcard server also answers to the machine's own name, which is asked for at run time
    // because it differs between machines. Other names stay refused although the socket listens on
    // all IPv4 addresses.
    EXPECT_TRUE(any.host_allowed((QHostInfo::localHostName() + ":9000").toLatin1()));
    EXPECT_FALSE(any.host_allowed("rebound.example:9000"));
}

TEST(ViewProcessing, BodiesAreCheckedBeforeAnythingChanges)
{
    // A boxcar of 4 is within 1 to 1001 and fails for being even, while 0 fails the range. An
    // empty object is refused like a body that is not an object.
    const struct {
        const char* body;
        const char* problem;  // "" for a good body
    } cases[] = {
        {R"({"quantity": "absorbance", "average": 20, "boxcar": 5, "peaks": 3})", ""},
        {R"({"quantity": "dark subtracted"})", ""},
        {R"({"quantity": "watts"})", "quantity takes one of counts, dark subtracted"},
        {R"({"quantity": 1})", "quantity takes one of"},
        {R"({"boxcar": 4})", "odd"},
        {R"({"boxcar": 0})", "boxcar takes a whole number from 1 to 1001"},
        {R"({"peaks": 101})", "peaks takes a whole number from 0 to 100"},
        {R"({"average": 1001})", "average takes a whole number from 1 to 1000"},
        {R"({"average": 2.5})", "average takes"},
        {R"({"colour": "red"})", "unknown field \"colour\""},
        {R"({})", "the body must be an object"},
        {R"([1])", "the body must be an object"},
    };
    for (const auto& c : cases) {
        ProcessingRequest request;
        std::optional<int> average;
        std::string problem;
        const bool ok = parse_processing(c.body, request, average, problem);
        EXPECT_EQ(ok, *c.problem == '\0') << c.body << ": " << problem;
        // An empty string is found in any text, so for a good body this check passes by itself and
        // the one above decides.
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.body << ": " << problem;
    }
    ProcessingRequest request;
    std::optional<int> average;
    std::string problem;
    // The average comes back beside the request and not in it; quantity, boxcar and peaks are the
    // request's own fields.
    ASSERT_TRUE(parse_processing(cases[0].body, request, average, problem));
    EXPECT_EQ(*request.quantity, "absorbance");
    EXPECT_EQ(*average, 20);
    EXPECT_EQ(*request.boxcar, 5);
    EXPECT_EQ(*request.peaks, 3);
}

// The steps build on each other: no dark, then a dark and a reference, then changed settings, the
// old settings again, and last the dark removed.
TEST(ViewProcessing, QuantitiesNeedTheirDarkAndReferenceTakenUnderTheSettingsNow)
{
    namespace ks = kelvane_spectra;
    ViewProcessing p;
    p.set_camera("KV000001", 3, std::nullopt);
    CameraSettings settings;
    settings.integration_time = 10000;
    p.set_settings(settings);
    EXPECT_TRUE(p.shown_chain().dark.empty());  // counts: no step at all
    std::string problem;
    // A refused request leaves the quantity as it was and gives the reason in problem.
    EXPECT_FALSE(p.apply({std::string("dark subtracted"), {}, {}}, problem));
    EXPECT_EQ(problem, "dark subtracted needs a dark: take one first");
    ks::Spectrum dark;
    dark.values = {100, 100, 100};
    dark.lines = 5;
    p.keep_dark(dark);
    ks::Spectrum reference;
    // Kept while the dark is held, which ties the reference to that dark; the last checks of this
    // test depend on it.
    reference.values = {1000, 0, 500};
    reference.lines = 5;
    p.keep_reference(reference);
    ASSERT_TRUE(p.apply({std::string("transmittance"), {}, {}}, problem)) << problem;
    // The chain of kelvane spectrum: the dark off each line, then the ratio to the reference.
    ks::ProcessingChain chain(p.shown_chain());
    // The line less the dark is 500 in each pixel. Against the reference this gives 500 / 1000 =
    // 0.5 and 500 / 500 = 1. The dark is not taken off the reference again, which would make the
    // first 500 / 900.
    const std::uint16_t line[] = {600, 600, 600};
    const ks::Spectrum shown = chain.process(line, 1);
    EXPECT_DOUBLE_EQ(shown.values[0], 0.5);
    EXPECT_TRUE(std::isnan(shown_values(shown)[1]));  // no reference light: no value
    EXPECT_DOUBLE_EQ(shown.values[2], 1.0);
    EXPECT_EQ(p.record(5)["dark"]["lines"], 5);
    // Other settings: the quantity falls back to counts and the difference is named.
    settings.integration_time = 15000;
    p.set_settings(settings);
    EXPECT_EQ(p.shown(), "counts");
    const auto status = p.status_json(5);
    // The quantity asked for is remembered apart from the one shown, so it can return when the
    // conditions fit again.
    EXPECT_EQ(status["asked"], "transmittance");
    EXPECT_NE(status["problem"].get<std::string>().find("integration_time_us 15000 now, 10000 then"),
              std::string::npos)
        << status.dump();
    EXPECT_FALSE(p.apply({std::string("absorbance"), {}, {}}, problem));
    EXPECT_NE(problem.find("was taken under other conditions"), std::string::npos) << problem;
    settings.integration_time = 10000;
    p.set_settings(settings);
    // The absorbance refused above did not replace the request: with the old integration time
    // back, transmittance is shown again without being asked for.
    EXPECT_EQ(p.shown(), "transmittance");
    // The reference was taken with the dark off: without that dark it is not used.
    p.clear_dark();
    EXPECT_EQ(p.shown(), "counts");
    EXPECT_FALSE(p.apply({std::string("absorbance"), {}, {}}, problem));
    EXPECT_NE(problem.find("a dark that is no longer held"), std::string::npos) << problem;
}

// The layout is a four-byte header length, the JSON header, padding to a multiple of 4, the latest
// values, the mean, one mark byte per pixel for each of them, padding again, and then the rows. A
// reader finds each part by counting from the header's end, so changing a size or the order moves
// all that follows.
TEST(FrameEncoder, ValuesMarksAndRowsFollowTheHeaderAtTheirOffsets)
{
    Frame f;
    f.quantity = "absorbance";
    f.unit = "AU";
    f.latest = {1.5f, -2.0f, 3.0f};
    f.mean = {0.25f, 0.5f, 0.75f};
    f.latest_saturated = {0, 1, 0};
    f.mean_saturated = {1, 1, 0};
    WaterfallRow row;
    row.samples = {7.0f, 8.0f, 9.0f};
    const QByteArray out = encode_frame(f, {&row}, 3);
    std::uint32_t length = 0;
    // Copied rather than read through a cast pointer, as the bytes need not be aligned for the
    // type; the floats below are read the same way.
    std::memcpy(&length, out.constData(), 4);
    const auto header = nlohmann::json::parse(std::string(out.constData() + 4, length));
    EXPECT_EQ(header["quantity"], "absorbance");
    EXPECT_EQ(header["unit"], "AU");
    EXPECT_TRUE(header["peaks"].is_array());
    std::size_t at = 4 + length;
    // Rounds up to a multiple of 4: from 101 it adds 3 and gives 104. The outer % 4 makes the step
    // 0 and not 4 when at is already a multiple.
    at += (4 - at % 4) % 4;
    auto floats = [&](std::size_t offset) {
        std::vector<float> v(3);
        std::memcpy(v.data(), out.constData() + offset, 12);
        return v;
    };
    EXPECT_EQ(floats(at), f.latest);
    EXPECT_EQ(floats(at + 12), f.mean);
    // Two blocks of three floats take 24 bytes. The marks then fill 24 to 26 and 27 to 29, and two
    // bytes of padding bring the row to 32.
    EXPECT_EQ(std::vector<std::uint8_t>(out.constData() + at + 24, out.constData() + at + 27), f.latest_saturated);
    EXPECT_EQ(std::vector<std::uint8_t>(out.constData() + at + 27, out.constData() + at + 30), f.mean_saturated);
    EXPECT_EQ(floats(at + 32), row.samples);  // after padding to 4
    // The row's 12 bytes end the message, so nothing may follow them.
    EXPECT_EQ(static_cast<std::size_t>(out.size()), at + 32 + 12);
}
