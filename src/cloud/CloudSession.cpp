#include "cloud/CloudSession.h"

#include <QEventLoop>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

#include <memory>
#include <optional>

#include <cerrno>
#include <unistd.h>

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
    // Every abort of ours is told apart before this is asked; one left over is Qt's
    // own transfer time-out, which Qt reports as a cancel.
    case E::OperationCanceledError:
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
    case U::badServerResponse:
        return QStringLiteral("The server sent a reply that could not be understood.");
    case U::dataLengthExceedsMaximum:
        return QStringLiteral("The server sent a larger reply than expected.");
    case U::unknown:
        break;
    }
    return QStringLiteral("The request failed.");
}

// What every request of the session shares: no cookie jar and no cache survive the
// manager, no stored credential is offered, redirects come back as they are, and the
// test authorities are trusted when a test set them.
void prepare(QNetworkAccessManager& manager, QNetworkRequest& request)
{
    manager.setCookieJar(nullptr);
    manager.setCache(nullptr);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    // The session watches for time-outs itself (TransferWatch), so that it can tell
    // them from other aborts: Qt reports its own as a cancel.
    request.setTransferTimeout(0);
    QMutexLocker guard(&authorityLock);
    if (!authorities.isEmpty()) {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setCaCertificates(authorities);
        request.setSslConfiguration(tls);
    }
}

// Ends a request that moves no byte for `idleLimit`, or that runs for the session's
// total limit, by the session's clock, sampled every 500 ms (and once at the start).
// Every sample that finds a new count of bytes passes it to `report`.
class TransferWatch
{
public:
    TransferWatch(QNetworkReply* reply, const std::function<std::chrono::milliseconds()>& now,
                  std::chrono::milliseconds idleLimit, std::function<void(int64_t)> report = {})
        : reply(reply), now(now), idleLimit(idleLimit), report(std::move(report)), started(now()),
          lastChange(started)
    {
        QObject::connect(&timer, &QTimer::timeout, reply, [this] { tick(); });
        timer.start(500);
        QTimer::singleShot(0, &timer, [this] { tick(); });
    }

    // The bytes moved so far; the reply's progress signals feed it.
    int64_t moved = 0;
    bool expired() const { return hasExpired; }
    void stop() { timer.stop(); }

private:
    void tick()
    {
        const std::chrono::milliseconds at = now();
        if (moved != lastCount) {
            lastCount = moved;
            lastChange = at;
            if (report)
                report(moved);
        } else if (at - lastChange >= idleLimit) {
            expire();
        }
        if (at - started >= CloudSession::totalTimeout)
            expire();
    }
    void expire()
    {
        if (hasExpired)
            return;
        hasExpired = true;
        timer.stop();
        reply->abort();
    }

    QNetworkReply* reply;
    const std::function<std::chrono::milliseconds()>& now;
    std::chrono::milliseconds idleLimit;
    std::function<void(int64_t)> report;
    QTimer timer;
    std::chrono::milliseconds started;
    std::chrono::milliseconds lastChange;
    int64_t lastCount = -1;
    bool hasExpired = false;
};

// A transfer that ended at the network layer (a lost connection, an abort) brought no
// whole answer, even when its status line had arrived.
bool brokeOff(QNetworkReply* reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    return error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError;
}

// Runs `work` on a thread of its own with an event loop and waits for it, passing on
// what it returns or throws. Qt's timers and network replies need a thread that Qt
// started, and callers run on any thread: plain background threads, pool threads,
// or a test's main thread.
template <typename Result, typename Work> Result onOwnThread(Work work)
{
    std::optional<Result> result;
    std::exception_ptr error;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
    }));
    thread->start();
    thread->wait();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

} // namespace

AppError CloudSession::urlError(UrlError code)
{
    return AppError(urlErrorText(code), urlErrorDomain, int(code));
}

bool CloudSession::isPassingFailure(const AppError& error)
{
    if (error.domain() != urlErrorDomain)
        return false;
    switch (UrlError(error.code())) {
    case UrlError::timedOut:
    case UrlError::networkConnectionLost:
    case UrlError::notConnectedToInternet:
    case UrlError::cannotConnectToHost:
    case UrlError::cannotFindHost:
    case UrlError::dnsLookupFailed:
        return true;
    default:
        return false;
    }
}

QByteArray CloudSession::Reply::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

void CloudSession::setClock(Clock replacement)
{
    clock = std::move(replacement);
}

const CloudSession::Clock& CloudSession::clockOrSteady() const
{
    static const Clock steady = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    };
    return clock ? clock : steady;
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
    // A request that names its own wait for new data keeps it (signed requests: 60 s).
    const std::chrono::milliseconds idleLimit =
        request.transferTimeout() > 0 ? std::chrono::milliseconds(request.transferTimeout()) : idleTimeout;
    QNetworkAccessManager manager;
    prepare(manager, request);
    const std::unique_ptr<QNetworkReply> owned(hasBody ? manager.sendCustomRequest(request, method, body)
                                                       : manager.sendCustomRequest(request, method));
    QNetworkReply* reply = owned.get();
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QByteArray received;
    // Bytes sent and received feed the time-out watch. The reply's own progress
    // signals are throttled and may leave the last few bytes unreported, so what was
    // read is counted here.
    TransferWatch watch(reply, clockOrSteady(), idleLimit);
    int64_t sent = 0;
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64 bytes, qint64) {
        sent = bytes;
        watch.moved = sent + received.size();
    });
    // The body is taken as it arrives, so that one beyond the limit is stopped there
    // instead of piling up in the reply's buffer.
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > replyLimit) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (tooLarge)
            return;
        received += reply->read(replyLimit + 1 - received.size());
        watch.moved = sent + received.size();
        if (received.size() > replyLimit) {
            tooLarge = true;
            reply->abort();
        }
    });
    // The stop request arrives on another thread; the abort happens on this one.
    std::stop_callback onStop(
        stop, [&] { QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection); });
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    watch.stop();

    if (stop.stop_requested())
        throw AppError::cancelled();
    if (tooLarge)
        throw urlError(UrlError::dataLengthExceedsMaximum);
    if (watch.expired())
        throw urlError(UrlError::timedOut);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || brokeOff(reply))
        throw urlError(urlErrorOf(reply->error()));
    received += reply->read(replyLimit + 1 - received.size());
    if (received.size() > replyLimit)
        throw urlError(UrlError::dataLengthExceedsMaximum);
    Reply answer;
    answer.status = status.toInt();
    answer.body = std::move(received);
    answer.headers = reply->rawHeaderPairs();
    return answer;
}

CloudSession::Download CloudSession::download(QNetworkRequest request, int fd,
                                              const std::function<void(int64_t)>& report,
                                              std::chrono::milliseconds stallLimit) const
{
    return onOwnThread<Download>([&] { return receive(request, fd, report, stallLimit); });
}

CloudSession::Download CloudSession::receive(QNetworkRequest request, int fd,
                                             const std::function<void(int64_t)>& report,
                                             std::chrono::milliseconds stallLimit) const
{
    QNetworkAccessManager manager;
    prepare(manager, request);
    const std::unique_ptr<QNetworkReply> reply(manager.get(request));
    Download result;
    std::optional<AppError> writeError;
    // The stall watch: a count of bytes received that does not move for the limit
    // ends the request. Its first sample comes at once, so the count 0 is reported
    // before any byte. The reply's own progress signals are throttled and may leave
    // the last few bytes unreported, so what was read is counted here.
    TransferWatch watch(reply.get(), clockOrSteady(), stallLimit, report);
    auto status = [&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
        const QByteArray chunk = reply->readAll();
        watch.moved += chunk.size();
        if (status() != 200 || writeError)
            return;
        qsizetype done = 0;
        while (done < chunk.size()) {
            const ssize_t step = ::write(fd, chunk.constData() + done, size_t(chunk.size() - done));
            if (step < 0 && errno == EINTR)
                continue;
            if (step <= 0) {
                writeError = AppError::posix(step < 0 ? errno : EIO);
                reply->abort();
                return;
            }
            done += step;
        }
        result.written += done;
    });

    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    watch.stop();

    if (writeError)
        throw *writeError;
    if (watch.expired())
        throw urlError(UrlError::timedOut);
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!code.isValid() || brokeOff(reply.get()))
        throw urlError(urlErrorOf(reply->error()));
    result.status = code.toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    result.contentLength = length.isValid() ? length.toLongLong() : -1;
    return result;
}
