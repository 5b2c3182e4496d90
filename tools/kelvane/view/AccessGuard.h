// Who may use the view: a request carries the run's token (an `Authorization: Bearer`
// header, or the `token` query parameter for scripts and the page's WebSocket; never a
// cookie, which any other port of the host would receive too), names this server in its
// Host header (against DNS rebinding), and a browser's Origin, where one is sent, is this
// server's own, with its scheme.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QSet>
#include <QString>

namespace kelvane_view {

class AccessGuard {
public:
    // A new random token of 256 bits.
    AccessGuard();

    // The address and port the server listens on, and whether it serves HTTPS; sets the
    // host names and the origin it answers to.
    void listening_on(const QHostAddress& address, quint16 port, bool tls = false);

    const QByteArray& token() const { return token_; }
    // The host to put in the address printed for the user.
    QString printable_host() const { return printable_host_; }

    // query_token: the token query parameter as sent (empty when none); authorization: the
    // Authorization header's value.
    bool has_token(const QByteArray& query_token, const QByteArray& authorization) const;
    bool host_allowed(const QByteArray& host_header) const;
    bool origin_allowed(const QByteArray& origin) const;

private:
    bool token_matches(const QByteArray& candidate) const;
    void allow(const QString& host);

    QByteArray token_;
    quint16 port_ = 0;
    bool tls_ = false;
    QSet<QString> hosts_;  // lower case, IPv6 addresses in brackets, without port
    QString printable_host_;
};

// "[::1]" for IPv6 addresses, the address text otherwise.
QString url_host(const QHostAddress& address);

} // namespace kelvane_view
