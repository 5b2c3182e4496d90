/*
 * Turns the bytes of a connection, arriving in pieces of any size, into one parsed request at a
 * time. feed passes each piece to the head step or the body step; once the blank line is found the
 * head is parsed, and its Content-Length decides whether a body follows. After complete or failed,
 * feed takes nothing until take() resets the reader. Bytes that feed did not count as taken stay
 * with the caller, who must offer them again.
 */
#include "HttpRequestReader.h"

#include <algorithm>
#include <cstring>

namespace kelvane_view {

namespace {

constexpr char kEndOfHead[] = "\r\n\r\n";
constexpr std::size_t kEndOfHeadSize = 4;
constexpr int kMaxLengthDigits = 18;  // fits in 64 bits

// RFC 9110 token characters (methods and header names).
bool is_token_char(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    // strchr also finds the zero that ends the set, so a zero byte has to be ruled out separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Visible characters, blanks and tabs: what a header value may hold.
bool is_field_value(const QByteArray& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would fail the 0x20 test; as
        // unsigned they pass.
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// A request target in origin form: a path from the root, with a query perhaps.
bool is_origin_form(const QByteArray& target)
{
    if (!target.startsWith('/'))
        return false;
    return std::all_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
    });
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    // The first match wins when a header was repeated, and an empty value looks the same as a
    // missing header; count() tells these cases apart.
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

std::size_t HttpRequest::count(const QByteArray& name) const
{
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(),
                                                  [&name](const auto& h) { return h.first == name; }));
}

bool HttpRequest::header_has(const QByteArray& name, const QByteArray& token) const
{
    for (const auto& [key, value] : headers) {
        if (key != name)
            continue;
        // Whole items are compared: "keep-alive, Upgrade" holds "upgrade" but not "up". A repeated
        // header is searched in each of its lines.
        for (const QByteArray& item : value.split(','))
            if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

bool HttpRequest::keep_alive() const
{
    // "close" wins even if "keep-alive" is sent too. Without either, HTTP/1.1 stays open and
    // HTTP/1.0 does not.
    if (header_has("connection", "close"))
        return false;
    return minor_version >= 1 || header_has("connection", "keep-alive");
}

std::size_t HttpRequestReader::feed(const char* data, std::size_t size)
{
    std::size_t used = 0;
    while (state_ == State::reading && used < size) {
        const std::size_t n = in_body_ ? feed_body(data + used, size - used) : feed_head(data + used, size - used);
        // A step that took nothing would be called with the same bytes forever.
        if (n == 0)
            break;
        used += n;
    }
    return used;
}

std::size_t HttpRequestReader::feed_head(const char* data, std::size_t size)
{
    std::size_t skipped = 0;
    if (head_.isEmpty()) {
        // Blank lines before a request are ignored (some clients send one after a body).
        while (skipped < size && (data[skipped] == '\r' || data[skipped] == '\n'))
            ++skipped;
        // Blank lines alone are used up without setting started_, so they do not count as the
        // start of a request.
        if (skipped == size)
            return skipped;
    }
    started_ = true;
    // The blank line counts towards the limit: with 8190 of 8192 bytes held, two more are taken,
    // and if they do not complete it the request fails.
    const std::size_t room = limits_.header_bytes - static_cast<std::size_t>(head_.size());
    const std::size_t take = std::min(size - skipped, room);
    // The end mark may be split between two pieces, so the search goes back three bytes: with 100
    // held it starts at 97. A negative start would count from the end of the array, hence the
    // lower bound of 0.
    const qsizetype search_from = std::max<qsizetype>(head_.size() - qsizetype(kEndOfHeadSize - 1), 0);
    head_.append(data + skipped, static_cast<qsizetype>(take));
    const qsizetype end = head_.indexOf(kEndOfHead, search_from);
    if (end < 0) {
        if (static_cast<std::size_t>(head_.size()) >= limits_.header_bytes)
            fail(431, "the request line and headers are too long");
        return skipped + take;
    }
    // Hand back what follows the blank line: the body or the next request.
    const std::size_t past = static_cast<std::size_t>(head_.size() - (end + qsizetype(kEndOfHeadSize)));
    head_.truncate(end);
    // With a body to come the state stays reading, and feed goes on with feed_body. After a failed
    // parse, fail() has already set the state.
    if (parse_head() && !in_body_)
        state_ = State::complete;
    // If a first piece of 50 bytes has its blank line ending at byte 40, past is 10 and 40 is
    // returned.
    return skipped + take - past;
}

std::size_t HttpRequestReader::feed_body(const char* data, std::size_t size)
{
    // Bytes beyond the declared length are left: with 10 to go and 25 offered, 10 are taken.
    const std::size_t take = std::min(size, body_left_);
    request_.body.append(data, static_cast<qsizetype>(take));
    body_left_ -= take;
    if (body_left_ == 0) {
        in_body_ = false;
        state_ = State::complete;
    }
    return take;
}

bool HttpRequestReader::parse_head()
{
    const QList<QByteArray> lines = head_.split('\n');
    // feed_head takes an empty head_ as the start of a new request, so it must be emptied before
    // the next one.
    head_.clear();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Every line but the last ends in CR LF; the last lost its CR LF with the blank line.
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r'))
                return fail(400, "header lines end in CR LF");
            line.chop(1);
        }
        if (line.contains('\r'))
            return fail(400, "a bare CR in the request");
        if (i == 0 ? !parse_request_line(line) : !parse_header_line(line))
            return false;
    }
    return read_body_length();
}

bool HttpRequestReader::parse_request_line(const QByteArray& line)
{
    // Empty parts are kept by split, so two blanks in a row give four parts and are refused.
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !is_token(parts[0]) || !is_origin_form(parts[1]))
        return fail(400, "the request line is not METHOD /path HTTP/1.x");
    if (parts[2] == "HTTP/1.1")
        request_.minor_version = 1;
    else if (parts[2] == "HTTP/1.0")
        request_.minor_version = 0;
    else
        return fail(400, "only HTTP/1.0 and HTTP/1.1 are served");
    request_.method = parts[0];
    request_.target = parts[1];
    return true;
}

bool HttpRequestReader::parse_header_line(const QByteArray& line)
{
    if (request_.headers.size() >= limits_.headers)
        return fail(431, "too many headers");
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return fail(400, "a header line without a name and a colon");
    const QByteArray name = line.left(colon);
    const QByteArray value = line.mid(colon + 1).trimmed();
    // No blank before the colon, no folded lines, no control characters.
    if (!is_token(name) || !is_field_value(value))
        return fail(400, "a malformed header");
    // Lookups compare names exactly, here and in HttpRequest, and rely on this lower case.
    request_.headers.emplace_back(name.toLower(), value);
    return true;
}

bool HttpRequestReader::read_body_length()
{
    int count = 0;
    QByteArray length;
    for (const auto& [name, value] : request_.headers) {
        if (name == "transfer-encoding")
            return fail(501, "bodies are taken with a Content-Length only, not in chunks");
        if (name == "content-length") {
            ++count;
            length = value;
        }
    }
    // Without a Content-Length the request ends at its blank line; a length of 0 has the same
    // effect through in_body_ below.
    if (count == 0)
        return true;
    if (count > 1 || length.isEmpty() || length.size() > kMaxLengthDigits ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(400, "a malformed Content-Length");
    const unsigned long long declared = length.toULongLong();
    // Compared before the cast, so a narrower size_t cannot cut a large length down to one that
    // passes.
    if (declared > limits_.body_bytes)
        return fail(413, "the body is too long");
    body_left_ = static_cast<std::size_t>(declared);
    in_body_ = body_left_ > 0;
    if (in_body_)
        request_.body.reserve(static_cast<qsizetype>(body_left_));
    return true;
}

// Returns false so that a parsing step can record the failure and leave in one statement. The
// reason is kept as a pointer and must outlive the reader, as string literals do.
bool HttpRequestReader::fail(int status, const char* reason)
{
    state_ = State::failed;
    error_status_ = status;
    error_reason_ = reason;
    head_.clear();
    request_ = HttpRequest{};
    return false;
}

HttpRequest HttpRequestReader::take()
{
    HttpRequest request = std::move(request_);
    // A moved-from request has unspecified contents; a fresh one keeps old headers out of the next
    // request.
    request_ = HttpRequest{};
    state_ = State::reading;
    started_ = false;
    in_body_ = false;
    body_left_ = 0;
    return request;
}

} // namespace kelvane_view
