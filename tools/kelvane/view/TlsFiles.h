// The view's HTTPS certificate and key, read from PEM files: the server's certificate first
// (its chain after it, if any) and an unencrypted RSA or EC private key.
#pragma once

#include <QSslConfiguration>
#include <QString>

namespace kelvane_view {

// A server configuration with the certificate and key; throws kelvane_tool::Failure saying
// which file did not load and why.
QSslConfiguration load_tls_files(const QString& certificate_file, const QString& key_file);

} // namespace kelvane_view
