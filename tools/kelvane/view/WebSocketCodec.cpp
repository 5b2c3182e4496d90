/*
 * Builds outgoing frames and the handshake answer with stateless helpers, and parses a page's
 * bytes as they come, however they are split. feed() appends to buffer_, read_frame() cuts off one
 * whole frame and unmasks it, and on_frame() queues an event or adds the fragment to message_.
 * Events wait in order for take_event(). A close or an error sets done_: later input is dropped,
 * but events already queued can still be taken.
 */
#include "WebSocketCodec.h"

#include <QCryptographicHash>

namespace kelvane_view {

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxFrameHeader = 14;  // 2, 8 bytes of length, 4 of mask
constexpr int kNoCloseCode = 1005;

bool is_control(int opcode)
{
    return opcode >= 8;
}

bool is_known(int opcode)
{
    return opcode <= WebSocketCodec::binary || (opcode >= WebSocketCodec::close && opcode <= WebSocketCodec::pong);
}

} // namespace

QByteArray WebSocketCodec::accept_key(const QByteArray& key)
{
    return QCryptographicHash::hash(key + kGuid, QCryptographicHash::Sha1).toBase64();
}

bool WebSocketCodec::valid_key(const QByteArray& key)
{
    // 16 bytes encode to 22 characters and two "=", so the length test also demands the padding.
    const auto decoded = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 16 && key.size() == 24;
}

QByteArray WebSocketCodec::handshake_response(const QByteArray& key)
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
}

QByteArray WebSocketCodec::frame(Opcode opcode, const QByteArray& payload)
{
    QByteArray out;
    const auto size = static_cast<quint64>(payload.size());
    // 10 is the longest unmasked header: 2 bytes and 8 of length.
    out.reserve(payload.size() + 10);
    out += static_cast<char>(0x80 | opcode);
    // The shortest length form that fits is used, high byte first: 300 bytes give 126, 0x01, 0x2c.
    if (size < 126) {
        out += static_cast<char>(size);
    } else if (size <= 0xffff) {
        out += static_cast<char>(126);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(size & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((size >> shift) & 0xff);
    }
    out += payload;
    return out;
}

QByteArray WebSocketCodec::close_frame(int code)
{
    QByteArray payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    return frame(close, payload);
}

void WebSocketCodec::feed(const char* data, std::size_t size)
{
    std::size_t used = 0;
    while (!done_ && used < size) {
        // Never more than one frame's bytes at a time: the header, then the payload.
        const std::size_t want = kMaxFrameHeader + kMaxMessage - static_cast<std::size_t>(buffer_.size());
        // buffer_ stays within 14 + 1024 bytes, so want cannot wrap below zero.
        const std::size_t take = std::min(want, size - used);
        if (take == 0) {
            error(too_big);
            return;
        }
        buffer_.append(data + used, static_cast<qsizetype>(take));
        used += take;
        // One read may bring several small frames; taking them all out here makes room for the
        // next append.
        while (!done_ && read_frame()) {
        }
    }
}

// Nothing is removed from buffer_ until the frame is whole, so a header seen too early is simply
// parsed again after the next feed().
bool WebSocketCodec::read_frame()
{
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.constData());
    const std::size_t have = static_cast<std::size_t>(buffer_.size());
    if (have < 2)
        return false;
    const bool fin = b[0] & 0x80;
    const int opcode = b[0] & 0x0f;
    if ((b[0] & 0x70) != 0 || !is_known(opcode) || !(b[1] & 0x80)) {
        error(protocol_error);  // reserved bits or opcode, or a client frame without mask
        return false;
    }
    std::size_t header = 2;
    quint64 length = b[1] & 0x7f;
    if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (have < header + extra)
            return false;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            length = (length << 8) | b[header + i];
        header += extra;
    }
    if (is_control(opcode) && (length > kMaxControlPayload || !fin)) {
        error(protocol_error);
        return false;
    }
    const std::size_t pending = opcode == continuation ? static_cast<std::size_t>(message_.size()) : 0;
    // Tested before the payload arrives. Subtracting is safe because message_ never exceeds
    // kMaxMessage, while adding to a 64-bit length from the client could wrap. With 1000 bytes
    // held, a continuation of 25 is refused, as 25 > 24.
    if (length > kMaxMessage - pending) {
        error(too_big);
        return false;
    }
    if (have < header + 4 + length)
        return false;
    const unsigned char* mask = b + header;
    // Copied out first, since b and mask point into buffer_ and are invalid once remove() has run.
    QByteArray payload(reinterpret_cast<const char*>(b + header + 4), static_cast<qsizetype>(length));
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    buffer_.remove(0, static_cast<qsizetype>(header + 4 + length));
    on_frame(opcode, fin, std::move(payload));
    return true;
}

void WebSocketCodec::on_frame(int opcode, bool fin, QByteArray payload)
{
    // Control frames return before message_ is touched, so a ping between two fragments leaves the
    // open message intact.
    if (opcode == close) {
        // The unsigned casts keep bytes from 0x80 up from turning negative: 0x03, 0xe8 gives 1000.
        const int code = payload.size() >= 2
                             ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                             : kNoCloseCode;
        events_.push_back({Event::Kind::close, {}, code});
        done_ = true;
        return;
    }
    if (opcode == ping || opcode == pong) {
        events_.push_back({opcode == ping ? Event::Kind::ping : Event::Kind::pong, payload, 0});
        return;
    }
    // Data: a new message only when none is open, a continuation only when one is.
    if ((opcode == continuation) != (message_opcode_ >= 0)) {
        error(protocol_error);
        return;
    }
    if (opcode != continuation)
        message_opcode_ = opcode;
    message_ += payload;
    if (!fin)
        return;
    events_.push_back({message_opcode_ == text ? Event::Kind::text : Event::Kind::binary, message_, 0});
    message_.clear();
    message_opcode_ = -1;
}

// Clearing buffer_ invalidates read_frame()'s pointers, so its callers there return at once.
void WebSocketCodec::error(int code)
{
    events_.push_back({Event::Kind::error, {}, code});
    done_ = true;
    buffer_.clear();
    message_.clear();
}

// Call only when has_event() is true; front() on an empty queue is undefined.
WebSocketCodec::Event WebSocketCodec::take_event()
{
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

} // namespace kelvane_view
