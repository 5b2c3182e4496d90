// The view's HTTP request reader, its answers and its WebSocket codec, from bytes alone.
#include "view/HttpRequestReader.h"
#include "view/HttpResponse.h"
#include "view/WebSocketCodec.h"

#include <gtest/gtest.h>

#include <string>

using namespace kelvane_view;

namespace {

using State = HttpRequestReader::State;

// Feeds text in pieces of step bytes, as a socket might deliver it; returns the bytes taken.
std::size_t feed_in_pieces(HttpRequestReader& reader, const std::string& text, std::size_t step)
{
    std::size_t used = 0;
    // A complete or refused request ends the loop, so pieces that lie wholly after it are not
    // offered to the reader.
    for (std::size_t at = 0; at < text.size() && reader.state() == State::reading; at += step) {
        const std::size_t n = std::min(step, text.size() - at);
        const std::size_t took = reader.feed(text.data() + at, n);
        used += took;
        // A short take means the request ended or was refused inside this piece. Going on would
        // skip the untaken tail, since at moves by step and not by what was taken.
        if (took < n)
            break;
    }
    return used;
}

// A client's frame: masked unless told otherwise.
std::string client_frame(int first_byte, const std::string& payload, bool masked = true)
{
    // The first byte holds the final bit and the opcode: 0x81 is a whole text message, 0x01 the
    // first fragment of one, 0x80 its last continuation.
    std::string out(1, static_cast<char>(first_byte));
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    const char bit = masked ? char(0x80) : char(0);
    // A length below 126 sits in the low seven bits of the second byte. From 126 on, those bits
    // hold 126 and two bytes follow, high byte first. The 64-bit form is not written, so a payload
    // must stay below 65536 bytes.
    if (payload.size() < 126) {
        out += static_cast<char>(bit | static_cast<char>(payload.size()));
    } else {
        out += static_cast<char>(bit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    if (masked)
        out.append(reinterpret_cast<const char*>(mask), 4);
    // Byte i is combined with mask byte i % 4, so 'a' (0x61) at position 0 goes out as 0x70.
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    return out;
}

} // namespace

// The first request is 138 bytes and the second 27. In steps of 1 and 3 the first ends exactly at
// a piece's end; in the step of 1000 both arrive in one piece of 165 bytes, and the reader must
// stop at 138 by itself.
TEST(HttpRequestReader, ARequestInAnyPiecesAndTheNextOneAfterIt)
{
    const std::string first = "POST /api/settings?token=abc HTTP/1.1\r\nHost: 127.0.0.1:8150\r\n"
                              "Content-Type: application/json\r\nContent-Length: 7\r\nX-Folded:  a b \r\n\r\n{\"a\":1}";
    const std::string second = "GET / HTTP/1.0\r\nHost: h\r\n\r\n";
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(1000)}) {
        HttpRequestReader reader;
        const std::string both = first + second;
        const std::size_t used = feed_in_pieces(reader, both, step);
        ASSERT_EQ(reader.state(), State::complete) << step;
        EXPECT_EQ(used, first.size()) << step;  // the next request is left for later
        // Taking the request also makes the reader ready for another; the feed of the remaining
        // bytes below relies on it.
        HttpRequest r = reader.take();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/api/settings?token=abc");
        // Headers are looked up by lower-case name whatever case was sent, and blanks around a
        // value are dropped while the one inside stays.
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("x-folded"), "a b");
        EXPECT_EQ(r.body, "{\"a\":1}");
        EXPECT_TRUE(r.keep_alive());
        EXPECT_EQ(reader.feed(both.data() + used, both.size() - used), second.size());
        r = reader.take();
        EXPECT_EQ(r.minor_version, 0);
        EXPECT_FALSE(r.keep_alive());  // HTTP/1.0 closes unless it asks to keep alive
    }
}

// One request to be refused: what names it in a failure message, and status is the HTTP status the
// reader must report.
struct Refused {
    const char* what;
    std::string bytes;
    int status;
};

TEST(HttpRequestReader, MalformedAndOversizedRequestsGetTheirStatus)
{
    // The statuses separate too long a head (431), too long a body (413), an unsupported transfer
    // encoding (501) and bad syntax (400). A length of 16385 is one byte over the limit and is
    // refused from the header alone. 8589934592 is 2^33, whose low 32 bits are zero, so a length
    // kept in 32 bits would pass as an empty body. The row with a NUL gives its size because a
    // string built from a plain literal would stop there.
    const Refused cases[] = {
        {"header too long", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a'), 431},
        {"endless header line", std::string(20000, 'G'), 431},
        {"too many headers", "GET / HTTP/1.1\r\n" + [] { std::string h; for (int i = 0; i < 70; ++i) h += "A" + std::to_string(i) + ": 1\r\n"; return h; }() + "\r\n", 431},
        {"body declared too long", "POST / HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", 413},
        {"8 GiB declared", "POST / HTTP/1.1\r\nContent-Length: 8589934592\r\n\r\n", 413},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"chunked and a length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", 400},
        {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 400},
        {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"bare LF", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400},
    };
    for (const Refused& c : cases) {
        HttpRequestReader reader;
        // Pieces of 4096 bytes make the 20000-byte line arrive in parts, so its limit has to hold
        // across feeds.
        feed_in_pieces(reader, c.bytes, 4096);
        EXPECT_EQ(reader.state(), State::failed) << c.what;
        EXPECT_EQ(reader.error_status(), c.status) << c.what;
        // Nothing more is taken once refused.
        EXPECT_EQ(reader.feed("GET / HTTP/1.1\r\n\r\n", 18), 0u) << c.what;
    }
}

// A body of 16384 bytes is the largest accepted, the other side of the 16385 refused above. Of the
// 20000 bytes offered, 3616 stay with the caller.
TEST(HttpRequestReader, ABodyIsTakenNoFurtherThanItsLength)
{
    HttpRequestReader reader;
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 16384\r\n\r\n";
    EXPECT_EQ(reader.feed(head.data(), head.size()), head.size());
    const std::string body(20000, 'x');
    EXPECT_EQ(reader.feed(body.data(), body.size()), 16384u);
    ASSERT_EQ(reader.state(), State::complete);
    EXPECT_EQ(reader.take().body.size(), 16384);
}

// The first argument of bytes() leaves the body out, as for a HEAD request; the second adds the
// Connection: close header.
TEST(HttpResponse, LengthTypeAndCloseAndNoBodyForHead)
{
    const HttpResponse r{404, "application/json", "{\"error\":\"x\"}", {}};
    const QByteArray get = r.bytes(false, true);
    EXPECT_TRUE(get.startsWith("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(get.contains("\r\nContent-Length: 13\r\n"));
    EXPECT_TRUE(get.contains("\r\nConnection: close\r\n"));
    EXPECT_TRUE(get.endsWith("\r\n\r\n{\"error\":\"x\"}"));
    const QByteArray head = r.bytes(true, false);
    // A HEAD answer still states the 13 bytes that the body would have had, though it ends at the
    // blank line.
    EXPECT_TRUE(head.contains("\r\nContent-Length: 13\r\n"));
    EXPECT_FALSE(head.contains("Connection"));
    EXPECT_TRUE(head.endsWith("\r\n\r\n"));
    EXPECT_FALSE(get.contains("Set-Cookie"));
}

TEST(WebSocketCodec, TheHandshakeAnswerOfRfc6455)
{
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(WebSocketCodec::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(WebSocketCodec::valid_key("dGhlIHNhbXBsZSBub25jZQ=="));
    // A key must be base64 of exactly 16 bytes. This one is well formed, but its 16 characters
    // with two of padding give 10 bytes.
    EXPECT_FALSE(WebSocketCodec::valid_key("dGhlIHNhbXBsZQ=="));
    EXPECT_FALSE(WebSocketCodec::valid_key(""));
}

// A control frame may stand between the fragments of a message. The pong therefore comes out
// before the second "ack", which becomes an event when its last fragment "k" arrives.
TEST(WebSocketCodec, MessagesPingsAndFragmentsInAnyPieces)
{
    const std::string bytes = client_frame(0x81, "ack") + client_frame(0x89, "p") + client_frame(0x01, "a") +
                              client_frame(0x8a, "") + client_frame(0x00, "c") + client_frame(0x80, "k") +
                              client_frame(0x88, "\x03\xe8");
    // Fed at once, the bytes leave five events waiting in the codec; fed singly, each frame header
    // and mask is split as well.
    for (std::size_t step : {std::size_t(1), bytes.size()}) {
        WebSocketCodec codec;
        for (std::size_t at = 0; at < bytes.size(); at += step)
            codec.feed(bytes.data() + at, std::min(step, bytes.size() - at));
        using Kind = WebSocketCodec::Event::Kind;
        // The close frame's two bytes, 0x03e8, are reported as the close code 1000 and not as
        // payload, so its payload is empty.
        const std::pair<Kind, QByteArray> want[] = {
            {Kind::text, "ack"}, {Kind::ping, "p"}, {Kind::pong, ""}, {Kind::text, "ack"}, {Kind::close, ""}};
        for (const auto& [kind, payload] : want) {
            ASSERT_TRUE(codec.has_event()) << step;
            const WebSocketCodec::Event e = codec.take_event();
            EXPECT_EQ(e.kind, kind) << step;
            EXPECT_EQ(e.payload, payload) << step;
            if (kind == Kind::close) {
                EXPECT_EQ(e.close_code, 1000);
            }
        }
        EXPECT_FALSE(codec.has_event());
    }
}

TEST(WebSocketCodec, ProtocolFaultsAndOversizedMessagesEndTheConnection)
{
    const std::string big(WebSocketCodec::kMaxMessage + 1, 'x');
    // Two of these exceed the limit together by at least one byte, also when kMaxMessage is odd,
    // while each alone stays within it.
    const std::string half(WebSocketCodec::kMaxMessage / 2 + 1, 'x');
    // 1002 is the close code for a protocol error and 1009 the one for a message too big. A
    // control frame may carry at most 125 bytes, hence the ping of 126. The last case is a header
    // without mask or payload, so it must be refused from its declared length, before any memory
    // is set aside for it.
    const std::pair<std::string, int> cases[] = {
        {client_frame(0x81, "ack", false), 1002},                      // unmasked
        {client_frame(0xc1, "ack"), 1002},                             // a reserved bit
        {client_frame(0x83, "ack"), 1002},                             // a reserved opcode
        {client_frame(0x09, "p"), 1002},                               // a fragmented ping
        {client_frame(0x89, std::string(126, 'p')), 1002},             // a long ping
        {client_frame(0x80, "k"), 1002},                               // a continuation of nothing
        {client_frame(0x01, "a") + client_frame(0x81, "b"), 1002},     // a new message inside one
        {client_frame(0x81, big), 1009},                               // too big in one frame
        {client_frame(0x01, half) + client_frame(0x80, half), 1009},   // too big in fragments
        {std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10), 1009},        // 2^63 bytes declared
    };
    for (const auto& [bytes, code] : cases) {
        WebSocketCodec codec;
        codec.feed(bytes.data(), bytes.size());
        ASSERT_TRUE(codec.has_event());
        const WebSocketCodec::Event e = codec.take_event();
        EXPECT_EQ(e.kind, WebSocketCodec::Event::Kind::error) << code;
        EXPECT_EQ(e.close_code, code);
        // A fault gives one event and nothing beside it: the first fragment "a" before a new
        // message is not delivered.
        EXPECT_FALSE(codec.has_event());
        codec.feed(bytes.data(), bytes.size());
        EXPECT_FALSE(codec.has_event());  // nothing is read after the fault
    }
}

// The three sizes cover the three length forms: 3 in the second byte, 300 as 126 and 0x012c, 70000
// as 127 and eight bytes ending in 0x011170. With no mask the largest is 10 + 70000 bytes.
TEST(WebSocketCodec, ServerFramesAreWholeAndUnmasked)
{
    // The literal is split because a hex escape takes all hex digits that follow: joined, \x03
    // would swallow the "ac" of "ack".
    EXPECT_EQ(WebSocketCodec::frame(WebSocketCodec::text, "ack"), QByteArray("\x81\x03" "ack"));
    const QByteArray medium = WebSocketCodec::frame(WebSocketCodec::binary, QByteArray(300, 'x'));
    EXPECT_EQ(medium.left(4), QByteArray("\x82\x7e\x01\x2c", 4));
    const QByteArray large = WebSocketCodec::frame(WebSocketCodec::binary, QByteArray(70000, 'x'));
    EXPECT_EQ(large.left(10), QByteArray("\x82\x7f\0\0\0\0\0\x01\x11\x70", 10));
    EXPECT_EQ(large.size(), 70010);
    EXPECT_EQ(WebSocketCodec::close_frame(1002), QByteArray("\x88\x02\x03\xea", 4));
}
