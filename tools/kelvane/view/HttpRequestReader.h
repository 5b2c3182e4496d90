// Reads HTTP/1.x requests from the bytes of one connection, one request at a time, within
// fixed limits: the request line and headers together, the number of headers, and a body
// taken by its declared Content-Length only (no chunked bodies). It keeps at most one
// request's bytes, so that what a client sends cannot grow without bound; a request beyond
// a limit is refused from what has arrived so far (a body too long from its declared length,
// before any of it is read). Plain bytes in, a request or an HTTP status out: no sockets.
#pragma once

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <utility>
#include <vector>

namespace kelvane_view {

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent: the path and the query
    int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // names in lower case
    QByteArray body;

    // The value of the header (name in lower case), empty when there is none.
    QByteArray header(const QByteArray& name) const;
    // How many times the header was sent.
    std::size_t count(const QByteArray& name) const;
    // Whether the header's comma-separated list holds token (case-insensitive).
    bool header_has(const QByteArray& name, const QByteArray& token) const;
    // Whether the client keeps the connection open after the answer.
    bool keep_alive() const;
};

class HttpRequestReader {
public:
    struct Limits {
        std::size_t header_bytes = 8192;  // request line and headers, the blank line included
        std::size_t headers = 64;
        std::size_t body_bytes = 16384;
    };
    enum class State { reading, complete, failed };

    HttpRequestReader() = default;
    explicit HttpRequestReader(const Limits& limits) : limits_(limits) {}

    // Takes bytes of the connection; returns how many it took. It stops at the end of a
    // request (the rest belongs to the next request, or to the WebSocket after an upgrade)
    // and takes nothing more once complete or failed.
    std::size_t feed(const char* data, std::size_t size);

    State state() const { return state_; }
    // Some bytes of a request have arrived.
    bool started() const { return started_; }
    // When failed: the status to answer (400, 413, 431 or 501) and why.
    int error_status() const { return error_status_; }
    const char* error_reason() const { return error_reason_; }

    // The complete request; the reader then waits for the next one.
    HttpRequest take();

private:
    std::size_t feed_head(const char* data, std::size_t size);
    std::size_t feed_body(const char* data, std::size_t size);
    bool parse_head();
    bool parse_request_line(const QByteArray& line);
    bool parse_header_line(const QByteArray& line);
    bool read_body_length();
    bool fail(int status, const char* reason);

    Limits limits_;
    State state_ = State::reading;
    bool started_ = false;
    bool in_body_ = false;
    QByteArray head_;
    std::size_t body_left_ = 0;
    HttpRequest request_;
    int error_status_ = 0;
    const char* error_reason_ = "";
};

} // namespace kelvane_view
