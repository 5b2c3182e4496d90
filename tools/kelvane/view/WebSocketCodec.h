// The server's end of the WebSocket protocol (RFC 6455) for the view's pages: the answer to
// the opening handshake, the frames the server sends (unmasked, never fragmented), and a
// reader of what a page sends. The reader holds a client to the protocol: every frame
// masked, no reserved bits or opcodes, control frames short and whole, fragments only in
// order, and every frame and message within a small size (a page sends acknowledgements of a
// few bytes). A fault is a protocol error that ends the connection. Plain bytes in and out.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <deque>

namespace kelvane_view {

class WebSocketCodec {
public:
    enum Opcode { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };
    // Close codes of RFC 6455.
    enum CloseCode { normal = 1000, protocol_error = 1002, too_big = 1009 };

    struct Event {
        enum class Kind { text, binary, ping, pong, close, error } kind;
        QByteArray payload;    // a message, a ping's or a pong's data
        int close_code = 0;    // close: the peer's code (1005 when none); error: the code to close with
    };

    static constexpr std::size_t kMaxMessage = 1024;

    // Sec-WebSocket-Accept for the client's Sec-WebSocket-Key.
    static QByteArray accept_key(const QByteArray& key);
    // Whether key is a valid Sec-WebSocket-Key (16 bytes, base64).
    static bool valid_key(const QByteArray& key);
    // The 101 answer that completes the handshake.
    static QByteArray handshake_response(const QByteArray& key);
    // One whole, unmasked frame.
    static QByteArray frame(Opcode opcode, const QByteArray& payload);
    static QByteArray close_frame(int code);

    // Takes all the bytes; what they complete goes to the events. After an error or a
    // close, the rest is ignored.
    void feed(const char* data, std::size_t size);
    bool has_event() const { return !events_.empty(); }
    Event take_event();

private:
    bool read_frame();  // one frame from buffer_, if whole; false when more is needed
    void on_frame(int opcode, bool fin, QByteArray payload);
    void error(int code);

    QByteArray buffer_;            // at most one frame
    QByteArray message_;           // the fragments so far
    int message_opcode_ = -1;      // text or binary while a fragmented message is open
    bool done_ = false;
    std::deque<Event> events_;
};

} // namespace kelvane_view
