#include "AccessGuard.h"

#include <QHostInfo>
#include <QHttpServerRequest>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QUrl>
#include <QUrlQuery>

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
    if (!ok || value == 0 || value > 65535)
        return false;
    port = static_cast<quint16>(value);
    return !host.isEmpty();
}

} // namespace

QString url_host(const QHostAddress& address)
{
    QHostAddress plain = address;
    plain.setScopeId(QString());
    if (plain.protocol() == QAbstractSocket::IPv6Protocol)
        return '[' + plain.toString() + ']';
    return plain.toString();
}

AccessGuard::AccessGuard()
{
    quint32 words[kTokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    token_ = QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

void AccessGuard::allow(const QString& host)
{
    hosts_.insert(host.toLower());
}

void AccessGuard::listening_on(const QHostAddress& address, quint16 port)
{
    port_ = port;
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

QByteArray AccessGuard::cookie_name() const
{
    // Cookies do not tell ports apart: one name per server.
    return "kelvane_view_" + QByteArray::number(port_);
}

QByteArray AccessGuard::cookie() const
{
    return cookie_name() + '=' + token_ + "; Path=/; HttpOnly; SameSite=Strict";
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

bool AccessGuard::has_token(const QHttpServerRequest& request) const
{
    const QUrlQuery query = request.query();
    if (query.hasQueryItem("token") && token_matches(query.queryItemValue("token").toLatin1()))
        return true;
    const QByteArray name = cookie_name();
    for (const QByteArray& part : request.value("Cookie").split(';')) {
        const QByteArray item = part.trimmed();
        const int eq = item.indexOf('=');
        if (eq > 0 && item.left(eq) == name && token_matches(item.mid(eq + 1)))
            return true;
    }
    return false;
}

bool AccessGuard::host_allowed(const QByteArray& host_header) const
{
    QString host;
    quint16 port = 0;
    if (!split_host_port(QString::fromLatin1(host_header).trimmed(), host, port))
        return false;
    if (port == 0)
        port = 80;
    return port == port_ && hosts_.contains(host.toLower());
}

bool AccessGuard::origin_allowed(const QByteArray& origin) const
{
    const QString text = QString::fromLatin1(origin).trimmed();
    const QString prefix = QStringLiteral("http://");
    if (!text.startsWith(prefix, Qt::CaseInsensitive))
        return false;
    return host_allowed(text.mid(prefix.size()).toLatin1());
}

} // namespace kelvane_view
