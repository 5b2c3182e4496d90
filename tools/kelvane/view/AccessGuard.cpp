/*
 * Decides whether a web request is accepted, by a random token and by comparing its Host and
 * Origin headers with the names the server is reached under. listening_on() has to run before the
 * header checks, because it sets the port, the TLS flag and the host names they compare with. It
 * also clears the names, so allow() has an effect only when called after it.
 */
#include "AccessGuard.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QRandomGenerator>

namespace kelvane_view {

namespace {

constexpr int kTokenBytes = 32;

bool is_wildcard(const QHostAddress& a)
{
    return a == QHostAddress::Any || a == QHostAddress::AnyIPv4 || a == QHostAddress::AnyIPv6;
}

// Splits "host:port" or "[v6]:port"; port 0 when none is given.
bool split_host_port(const QString& text, QString& host, quint16& port)
{
    port = 0;
    QString rest;
    if (text.startsWith('[')) {
        const int close = text.indexOf(']');
        if (close < 0)
            return false;
        // The brackets stay part of the host, as in url_host(), so that the two compare equal:
        // "[::1]:8080" gives "[::1]" and 8080.
        host = text.left(close + 1);
        rest = text.mid(close + 1);
    } else {
        const int colon = text.indexOf(':');
        host = colon < 0 ? text : text.left(colon);
        rest = colon < 0 ? QString() : text.mid(colon);
    }
    if (rest.isEmpty())
        return !host.isEmpty();
    if (!rest.startsWith(':'))
        return false;
    bool ok = false;
    const uint value = rest.mid(1).toUInt(&ok);
    // Port 0 is refused because the caller reads 0 as "none given". "host:" fails too, as an empty
    // text is no number.
    if (!ok || value == 0 || value > 65535)
        return false;
    port = static_cast<quint16>(value);
    return !host.isEmpty();
}

} // namespace

QString url_host(const QHostAddress& address)
{
    QHostAddress plain = address;
    // The scope names an interface of this machine and does not belong in a URL: fe80::1%eth0
    // becomes [fe80::1].
    plain.setScopeId(QString());
    if (plain.protocol() == QAbstractSocket::IPv6Protocol)
        return '[' + plain.toString() + ']';
    return plain.toString();
}

AccessGuard::AccessGuard()
{
    // Eight 32-bit words from the system's generator make 32 bytes, so the token has 64 hex
    // digits.
    quint32 words[kTokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    token_ = QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

void AccessGuard::allow(const QString& host)
{
    hosts_.insert(host.toLower());
}

void AccessGuard::listening_on(const QHostAddress& address, quint16 port, bool tls)
{
    port_ = port;
    tls_ = tls;
    hosts_.clear();
    if (is_wildcard(address)) {
        // Any of the machine's names and addresses.
        const QString name = QHostInfo::localHostName();
        allow(name);
        if (!QHostInfo::localDomainName().isEmpty())
            allow(name + '.' + QHostInfo::localDomainName());
        allow("localhost");
        for (const QHostAddress& a : QNetworkInterface::allAddresses())
            allow(url_host(a));
        printable_host_ = name.isEmpty() ? QStringLiteral("localhost") : name;
        return;
    }
    allow(url_host(address));
    if (address.isLoopback())
        allow("localhost");
    printable_host_ = url_host(address);
}

bool AccessGuard::token_matches(const QByteArray& candidate) const
{
    if (candidate.size() != token_.size())
        return false;
    unsigned char diff = 0;  // the same time for every candidate of the right length
    for (int i = 0; i < token_.size(); ++i)
        diff |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
    return diff == 0;
}

bool AccessGuard::has_token(const QByteArray& query_token, const QByteArray& authorization) const
{
    // A wrong token in the query does not end the check; the header may still hold the right one.
    if (!query_token.isEmpty() && token_matches(query_token))
        return true;
    const QByteArray scheme = "bearer ";
    const QByteArray value = authorization.trimmed();
    // The scheme is compared without regard to case, the token exactly. The size test refuses a
    // header that has no token after the scheme.
    return value.size() > scheme.size() && value.left(scheme.size()).toLower() == scheme &&
           token_matches(value.mid(scheme.size()).trimmed());
}

bool AccessGuard::host_allowed(const QByteArray& host_header) const
{
    QString host;
    quint16 port = 0;
    if (!split_host_port(QString::fromLatin1(host_header).trimmed(), host, port))
        return false;
    // Clients leave out the scheme's default port, so a plain "myhost" counts as port 443 with TLS
    // and 80 without.
    if (port == 0)
        port = tls_ ? 443 : 80;
    return port == port_ && hosts_.contains(host.toLower());
}

bool AccessGuard::origin_allowed(const QByteArray& origin) const
{
    const QString text = QString::fromLatin1(origin).trimmed();
    const QString prefix = tls_ ? QStringLiteral("https://") : QStringLiteral("http://");
    // An empty origin or the text "null" fails here, as does a page loaded over the other scheme.
    // What follows the prefix has the form of a Host header and is checked as one.
    if (!text.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    return host_allowed(text.mid(prefix.size()).toLatin1());
}

} // namespace kelvane_view
