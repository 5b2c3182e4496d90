/*
 * Builds an answer as one byte string, ready to send: status line, fixed headers, the caller's own
 * headers, a blank line and the body if wanted.
 */
#include "HttpResponse.h"

namespace kelvane_view {

namespace {

constexpr char kPolicy[] = "default-src 'self'; img-src 'self' data: blob:; connect-src 'self' ws: wss:; "
                           "frame-ancestors 'none'";

struct Reason {
    int status;
    const char* text;
};

constexpr Reason kReasons[] = {
    {101, "Switching Protocols"}, {200, "OK"}, {202, "Accepted"}, {400, "Bad Request"}, {403, "Forbidden"},
    {404, "Not Found"}, {408, "Request Timeout"}, {413, "Content Too Large"}, {415, "Unsupported Media Type"},
    {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

void add_header(QByteArray& out, const QByteArray& name, const QByteArray& value)
{
    out += name + ": " + value + "\r\n";
}

} // namespace

const char* reason_phrase(int status)
{
    for (const Reason& r : kReasons)
        if (r.status == status)
            return r.text;
    // A status missing from kReasons still gets a well-formed status line, such as "HTTP/1.1 418
    // Unknown".
    return "Unknown";
}

QByteArray HttpResponse::bytes(bool head_only, bool close) const
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) + "\r\n";
    if (!type.isEmpty())
        add_header(out, "Content-Type", type);
    // Taken from the full body even when head_only leaves it out: a 1200-byte page gives 1200 both
    // ways.
    add_header(out, "Content-Length", QByteArray::number(body.size()));
    add_header(out, "Cache-Control", "no-store");
    add_header(out, "X-Content-Type-Options", "nosniff");
    add_header(out, "Content-Security-Policy", kPolicy);
    for (const auto& [name, value] : headers)
        add_header(out, name, value);
    // An HTTP/1.1 client expects the connection to stay open unless told otherwise.
    if (close)
        add_header(out, "Connection", "close");
    out += "\r\n";
    if (!head_only)
        out += body;
    return out;
}

} // namespace kelvane_view
