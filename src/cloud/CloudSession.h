#pragma once

#include "platform/AppError.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <stop_token>
#include <utility>

// The HTTP client of the cloud requests that do not go through the storage transfer
// functions (the serverless API and downloads by address). Each request runs on a
// network manager of its own, so no cookie, cache entry or credential outlives it;
// redirects are never followed (the 3xx answer comes back as it is); TLS peers are
// always verified. A request ends after 180 s without new data or 1,800 s in all.
//
// Any thread: send() blocks the calling thread in an event loop of its own, so it is
// meant for background threads (the main thread would stop repainting meanwhile).
class CloudSession
{
public:
    static constexpr std::chrono::seconds idleTimeout{180};
    static constexpr std::chrono::seconds totalTimeout{1800};

    // What came back. `status` is 0 when no HTTP answer arrived (see send()).
    struct Reply {
        int status = 0;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray header(const QByteArray& name) const;
    };

    // The errors of a request that got no HTTP answer, in the domain `urlErrorDomain`.
    enum class UrlError {
        unknown = -1,
        badURL = -1000,
        timedOut = -1001,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        notConnectedToInternet = -1009,
        secureConnectionFailed = -1200,
    };
    static inline const QString urlErrorDomain = QStringLiteral("URLError");
    static AppError urlError(UrlError code);

    // Sends `request` with `method` and `body` (none when empty and `hasBody` is false)
    // and waits for the whole answer, whatever its status. Throws AppError in
    // `urlErrorDomain` when no answer arrived, AppError::cancelled() when `stop` was
    // requested (the request is aborted at once).
    Reply send(QNetworkRequest request, const QByteArray& method, const QByteArray& body, bool hasBody,
               std::stop_token stop = {}) const;

    // Trusts the certificate authorities in the PEM file at `path` instead of the
    // system's, for every later request; empty restores the system's. For tests with a
    // throwaway authority.
    static void setAuthorityFile(const QString& path);
};
