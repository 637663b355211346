#pragma once

#include "platform/AppError.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <utility>

// The HTTP client of the cloud requests that do not go through the storage transfer
// functions (the serverless API and downloads by address). Each request runs on a
// network manager of its own, so no cookie, cache entry or credential outlives it;
// redirects are never followed (the 3xx answer comes back as it is); TLS peers are
// always verified. A request ends after 180 s without new data (or the wait its
// request names) or 1,800 s in all, and fails as timed out. A reply read into memory
// ends at `replyLimit` bytes.
//
// Any thread: each request runs on a thread of its own while the caller waits, so it
// is meant for background threads (the main thread would stop repainting meanwhile).
class CloudSession
{
public:
    static constexpr std::chrono::seconds idleTimeout{180};
    static constexpr std::chrono::seconds totalTimeout{1800};
    // The most a reply held in memory may bring (the storage transfer functions' cap).
    static constexpr qsizetype replyLimit = 8 * 1024 * 1024;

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
        badServerResponse = -1011,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        notConnectedToInternet = -1009,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
    };
    static inline const QString urlErrorDomain = QStringLiteral("URLError");
    static AppError urlError(UrlError code);
    // Whether `error` is a network failure that may pass: a time-out, a lost or missing
    // connection, a host not found.
    static bool isPassingFailure(const AppError& error);

    // Sends `request` with `method` and `body` (none when empty and `hasBody` is false)
    // and waits for the whole answer, whatever its status. Throws AppError in
    // `urlErrorDomain` when no answer arrived or it announces or brings more than
    // `replyLimit` bytes (dataLengthExceedsMaximum: the request is aborted there),
    // AppError::cancelled() when `stop` was requested (the request is aborted at once).
    Reply send(QNetworkRequest request, const QByteArray& method, const QByteArray& body, bool hasBody,
               std::stop_token stop = {}) const;

    // What a download into a file brought: the status (0 when no HTTP answer arrived,
    // which send() throws instead), the announced length (-1 when none) and the bytes
    // written.
    struct Download {
        int status = 0;
        int64_t contentLength = -1;
        int64_t written = 0;
    };

    // Sends the GET `request` and writes the body of a 200 answer to the open
    // descriptor `fd` as it arrives (another status's body is dropped). Every 500 ms the
    // count of bytes received is sampled: a new count goes to `report` (the first
    // sample always does), and a count that has not moved for `stallLimit` aborts the
    // request, which then fails as timed out. Throws like send(); a failed write is
    // thrown as the system's error.
    Download download(QNetworkRequest request, int fd, const std::function<void(int64_t)>& report,
                      std::chrono::milliseconds stallLimit) const;

    // The clock of the time-outs and the stall watch: milliseconds of a monotonic
    // clock. Tests replace it to pass the real limits without waiting them out.
    // Before any request.
    using Clock = std::function<std::chrono::milliseconds()>;
    void setClock(Clock clock);

private:
    const Clock& clockOrSteady() const;
    Clock clock;

    // The bodies of send() and download(), on the thread Qt runs for them.
    Reply exchange(QNetworkRequest request, const QByteArray& method, const QByteArray& body, bool hasBody,
                   std::stop_token stop) const;
    Download receive(QNetworkRequest request, int fd, const std::function<void(int64_t)>& report,
                     std::chrono::milliseconds stallLimit) const;

public:
    // Trusts the certificate authorities in the PEM file at `path` instead of the
    // system's, for every later request; empty restores the system's. For tests with a
    // throwaway authority.
    static void setAuthorityFile(const QString& path);
};
