/*
 * Builds a TLS configuration from a certificate file and a key file, on top of Qt's defaults. A
 * step that yields nothing usable throws a Failure naming the file or the missing TLS support, so
 * a configuration that is returned holds both a certificate and a key.
 */
#include "TlsFiles.h"

#include "camera/errors.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace kelvane_view {

namespace {

QByteArray read_file(const QString& path, const char* what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw kelvane_tool::Failure("view: cannot read the TLS " + std::string(what) + " " + path.toStdString() +
                                    ": " + file.errorString().toStdString());
    return file.readAll();
}

} // namespace

QSslConfiguration load_tls_files(const QString& certificate_file, const QString& key_file)
{
    // Asked first, so that a Qt without TLS is reported as such and not as a bad certificate file.
    if (!QSslSocket::supportsSsl())
        throw kelvane_tool::Failure("view: this Qt has no TLS support (" +
                                    QSslSocket::sslLibraryBuildVersionString().toStdString() + ")");
    const QList<QSslCertificate> chain =
        QSslCertificate::fromData(read_file(certificate_file, "certificate"), QSsl::Pem);
    if (chain.isEmpty() || chain.front().isNull())
        throw kelvane_tool::Failure("view: " + certificate_file.toStdString() +
                                    " holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)");
    const QByteArray pem = read_file(key_file, "key");
    QSslKey key;
    // QSslKey has to be told the algorithm and is null when the data does not fit it, so RSA is
    // tried first and then EC.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        throw kelvane_tool::Failure("view: " + key_file.toStdString() +
                                    " holds no unencrypted RSA or EC private key in PEM form");
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // The peers of a server are its clients; they are not asked for a certificate of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace kelvane_view
