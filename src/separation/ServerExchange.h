#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

// One HTTP request to the GPU server, carried out on the calling thread with a
// network manager and event loop of that thread's own, so a background task can wait
// for it like for any other step.
//
// Redirects are only followed to the same origin (a token never travels to another
// host) and certificate errors are never ignored.
class ServerExchange
{
public:
    struct Request {
        QByteArray method = "GET";
        QUrl url;
        QList<std::pair<QByteArray, QByteArray>> headers;
        // Longest wait for the next bytes in either direction, seconds.
        int timeoutSeconds = 60;
        // The body, streamed from this file; none when empty.
        QString uploadFile;
        // Receives the reply body into this file (created or replaced) instead of memory.
        QString saveTo;
        // The largest body accepted, bytes; a longer one ends the exchange as a failure.
        qint64 maxBodyBytes = 1 << 20;
        // Upload reports (bytes sent, bytes expected; the total may be 0 or -1 when unknown).
        std::function<void(qint64, qint64)> onUploadProgress;
    };

    struct Reply {
        // The HTTP status; 0 when no HTTP reply came back.
        int status = 0;
        // The body when it was received into memory.
        QByteArray body;
        // True when the request failed on the way (no connection, time-out, TLS, too large).
        bool failed = false;
        // True when the stop token ended the exchange.
        bool cancelled = false;
        // The system's description of the failure.
        QString errorText;
    };

    // The URL for `address` (trimmed, without a trailing "/") followed by `path`, as
    // text; absent unless it is a valid http or https URL with a host.
    static std::optional<QUrl> endpoint(const QString& address, const QString& path);

    // Whether a request to `url` may carry an access token: only over https, or over
    // plain http to this computer (a loopback address), where nothing leaves it.
    static bool mayCarryToken(const QUrl& url);

    // Blocks until the reply is complete, the request fails, or `stop` is requested.
    // Any thread (its own event loop is run); never the UI thread for long requests.
    static Reply perform(const Request& request, std::stop_token stop = {});
};
