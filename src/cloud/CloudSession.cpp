#include "cloud/CloudSession.h"

#include <QEventLoop>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

namespace
{

QMutex authorityLock;
QList<QSslCertificate> authorities;

CloudSession::UrlError urlErrorOf(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    using U = CloudSession::UrlError;
    switch (error) {
    case E::TimeoutError:
        return U::timedOut;
    case E::HostNotFoundError:
        return U::cannotFindHost;
    case E::ConnectionRefusedError:
        return U::cannotConnectToHost;
    case E::RemoteHostClosedError:
        return U::networkConnectionLost;
    case E::NetworkSessionFailedError:
    case E::TemporaryNetworkFailureError:
        return U::notConnectedToInternet;
    case E::SslHandshakeFailedError:
        return U::secureConnectionFailed;
    case E::ProtocolUnknownError:
        return U::badURL;
    default:
        return U::unknown;
    }
}

QString urlErrorText(CloudSession::UrlError code)
{
    using U = CloudSession::UrlError;
    switch (code) {
    case U::badURL:
        return QStringLiteral("The address is not valid.");
    case U::timedOut:
        return QStringLiteral("The request timed out.");
    case U::cannotFindHost:
    case U::dnsLookupFailed:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case U::cannotConnectToHost:
        return QStringLiteral("Could not connect to the server.");
    case U::networkConnectionLost:
        return QStringLiteral("The network connection was lost.");
    case U::notConnectedToInternet:
        return QStringLiteral("The Internet connection appears to be offline.");
    case U::secureConnectionFailed:
        return QStringLiteral("A secure connection to the server could not be made.");
    case U::unknown:
        break;
    }
    return QStringLiteral("The request failed.");
}

} // namespace

AppError CloudSession::urlError(UrlError code)
{
    return AppError(urlErrorText(code), urlErrorDomain, int(code));
}

QByteArray CloudSession::Reply::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void CloudSession::setAuthorityFile(const QString& path)
{
    const QList<QSslCertificate> loaded =
        path.isEmpty() ? QList<QSslCertificate>() : QSslCertificate::fromPath(path, QSsl::Pem);
    QMutexLocker guard(&authorityLock);
    authorities = loaded;
}

CloudSession::Reply CloudSession::send(QNetworkRequest request, const QByteArray& method,
                                       const QByteArray& body, bool hasBody, std::stop_token stop) const
{
    if (stop.stop_requested())
        throw AppError::cancelled();
    QNetworkAccessManager manager;
    // No cookie jar and no cache survive the manager; no stored credential is offered.
    manager.setCookieJar(nullptr);
    manager.setCache(nullptr);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // A request that names its own wait for new data keeps it (signed requests: 60 s).
    if (request.transferTimeout() == 0)
        request.setTransferTimeout(int(std::chrono::milliseconds(idleTimeout).count()));
    {
        QMutexLocker guard(&authorityLock);
        if (!authorities.isEmpty()) {
            QSslConfiguration tls = request.sslConfiguration();
            tls.setCaCertificates(authorities);
            request.setSslConfiguration(tls);
        }
    }

    const std::unique_ptr<QNetworkReply> owned(hasBody ? manager.sendCustomRequest(request, method, body)
                                                       : manager.sendCustomRequest(request, method));
    QNetworkReply* reply = owned.get();
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    bool timedOut = false;
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&total, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    total.start(std::chrono::milliseconds(totalTimeout));
    // The stop request arrives on another thread; the abort happens on this one.
    std::stop_callback onStop(
        stop, [&] { QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection); });
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (stop.stop_requested())
        throw AppError::cancelled();
    if (timedOut)
        throw urlError(UrlError::timedOut);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        throw urlError(urlErrorOf(reply->error()));
    Reply answer;
    answer.status = status.toInt();
    answer.body = reply->readAll();
    answer.headers = reply->rawHeaderPairs();
    return answer;
}
