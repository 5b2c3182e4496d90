// Who may use the view: every request carries the run's token (query parameter or the
// cookie that the page's first load sets), names this server in its Host header (against
// DNS rebinding), and a browser's Origin, where one is sent, is this server's own.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QSet>
#include <QString>

class QHttpServerRequest;

namespace kelvane_view {

class AccessGuard {
public:
    // A new random token of 256 bits.
    AccessGuard();

    // The address and port the server listens on; sets the host names it answers to.
    void listening_on(const QHostAddress& address, quint16 port);

    const QByteArray& token() const { return token_; }
    QByteArray cookie_name() const;
    // The Set-Cookie value that hands the token to the page (HttpOnly, SameSite=Strict).
    QByteArray cookie() const;
    // The host to put in the address printed for the user.
    QString printable_host() const { return printable_host_; }

    bool has_token(const QHttpServerRequest& request) const;
    bool host_allowed(const QByteArray& host_header) const;
    bool origin_allowed(const QByteArray& origin) const;

private:
    bool token_matches(const QByteArray& candidate) const;
    void allow(const QString& host);

    QByteArray token_;
    quint16 port_ = 0;
    QSet<QString> hosts_;  // lower case, IPv6 addresses in brackets, without port
    QString printable_host_;
};

// "[::1]" for IPv6 addresses, the address text otherwise.
QString url_host(const QHostAddress& address);

} // namespace kelvane_view
