// One HTTP/1.1 answer of the view, as bytes: the status line, the headers every answer
// carries (length, type, no caching, no sniffing, the page's content security policy) and
// the body, which a HEAD request does not get.
#pragma once

#include <QByteArray>

#include <utility>
#include <vector>

namespace kelvane_view {

struct HttpResponse {
    int status = 200;
    QByteArray type;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;  // more headers, as given

    // head_only: a HEAD request's answer (the length of the body, not the body).
    // close: the server closes the connection after it.
    QByteArray bytes(bool head_only, bool close) const;
};

// "OK", "Not Found", ... for the statuses the view answers with.
const char* reason_phrase(int status);

} // namespace kelvane_view
