/*
 * Checks server addresses and carries out one blocking HTTP exchange. perform opens the optional
 * upload and target files, sends the request, then waits in a local event loop while signal
 * handlers collect the body, restart the idle timer and set flags that say why the exchange was
 * cut short. After the loop it drains what is left, flushes the file and turns the flags into one
 * Reply. The handlers capture perform's locals by reference, so these must outlive the loop.
 */
#include "separation/ServerExchange.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <atomic>
#include <memory>

namespace
{

const QString timedOutText = QStringLiteral("The request timed out.");
const QString tooLargeText = QStringLiteral("The server sent more data than expected.");

// A reply whose status line came in is the server's answer, whatever error the
// network layer files it under: Qt reports some statuses as content or server errors
// but others as protocol or proxy faults (400, 407, 416, 418). Only a success status
// with an error means the body broke off on the way.
bool isAnswer(QNetworkReply::NetworkError error, const QVariant& status)
{
    // For example, 404 with an error set is an answer, 200 with an error is not, and a refused
    // connection has no status at all.
    if (!status.isValid())
        return false;
    return error == QNetworkReply::NoError || status.toInt() >= 400;
}

} // namespace

std::optional<QUrl> ServerExchange::endpoint(const QString& address, const QString& path)
{
    // The two texts are joined as they stand, with no slash added, so the path has to bring its
    // own. Strict mode rejects malformed text instead of repairing it.
    const QUrl url(address + path, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http"))
        return std::nullopt;
    return url;
}

bool ServerExchange::mayCarryToken(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme != u"http")
        return false;
    const QString host = url.host().toLower();
    return host == u"localhost" || QHostAddress(host).isLoopback();
}

ServerExchange::Reply ServerExchange::perform(const Request& request, std::stop_token stop)
{
    Reply result;
    if (stop.stop_requested()) {
        result.cancelled = true;
        return result;
    }

    QNetworkAccessManager manager;
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::SameOriginRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);

    std::unique_ptr<QFile> upload;
    if (!request.uploadFile.isEmpty()) {
        upload = std::make_unique<QFile>(request.uploadFile);
        if (!upload->open(QIODevice::ReadOnly)) {
            result.failed = true;
            result.errorText = upload->errorString();
            return result;
        }
        networkRequest.setHeader(QNetworkRequest::ContentLengthHeader, upload->size());
    }

    // Opened after the upload file, so an unreadable upload does not cost the old contents of
    // saveTo. Truncation comes before the request is sent, and a later failure leaves the partial
    // file to the caller.
    std::unique_ptr<QFile> sink;
    if (!request.saveTo.isEmpty()) {
        sink = std::make_unique<QFile>(request.saveTo);
        if (!sink->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            result.failed = true;
            result.errorText = sink->errorString();
            return result;
        }
    }

    QNetworkReply* reply = manager.sendCustomRequest(networkRequest, request.method, upload.get());
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    // This limits silence, not the whole transfer: 60 seconds become 60000 ms, and each progress
    // or data signal starts the count again.
    idle.setInterval(request.timeoutSeconds * 1000);
    bool timedOut = false;
    bool tooLarge = false;
    bool writeFailed = false;
    // Atomic because the stop callback writes it on the thread that requests the stop; the other
    // flags are touched only on this thread.
    std::atomic<bool> cancelled = false;
    qint64 received = 0;

    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&](qint64 sent, qint64 total) {
        idle.start();
        if (request.onUploadProgress)
            request.onUploadProgress(sent, total);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        const QByteArray chunk = reply->readAll();
        received += chunk.size();
        // A body of exactly maxBodyBytes passes. The chunk that crosses the limit is neither
        // written nor appended.
        if (received > request.maxBodyBytes) {
            tooLarge = true;
            reply->abort();
            return;
        }
        if (sink) {
            if (sink->write(chunk) != chunk.size()) {
                writeFailed = true;
                reply->abort();
            }
        } else {
            result.body += chunk;
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    // Another thread asks to stop: the abort has to happen on this thread, so it is
    // posted to the loop. The callback is gone before the loop is destroyed.
    std::stop_callback onStop(stop, [&] {
        cancelled = true;
        QMetaObject::invokeMethod(
            &loop, [reply] { reply->abort(); }, Qt::QueuedConnection);
    });

    idle.start();
    // A reply that has already finished gives no further signal, so entering the loop would wait
    // for a quit that never comes.
    if (!reply->isFinished())
        loop.exec();
    idle.stop();

    // Whatever is still buffered after the last readyRead.
    if (!tooLarge && !writeFailed && reply->bytesAvailable() > 0) {
        const QByteArray rest = reply->readAll();
        received += rest.size();
        if (received > request.maxBodyBytes)
            tooLarge = true;
        else if (sink)
            writeFailed = sink->write(rest) != rest.size();
        else
            result.body += rest;
    }
    // QFile buffers its writes, so a full disk may show only here.
    if (sink && !sink->flush())
        writeFailed = true;

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The flags are read before reply->error(), because abort() leaves an error of its own there
    // that would hide the real cause.
    if (cancelled) {
        result.cancelled = true;
    } else if (timedOut) {
        result.failed = true;
        result.errorText = timedOutText;
    } else if (tooLarge) {
        result.failed = true;
        result.errorText = tooLargeText;
    } else if (writeFailed) {
        result.failed = true;
        result.errorText = sink->errorString();
    } else if (isAnswer(reply->error(), status)) {
        // Statuses such as 404 land here too, with failed left false, so callers have to look at
        // the status as well.
        result.status = status.toInt();
    } else {
        result.failed = true;
        result.errorText = reply->errorString();
    }
    return result;
}
