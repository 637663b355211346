#pragma once

#include "platform/AppError.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

class CloudSession;

// A failure of the serverless download worker. Its text is shown to the user.
class StemReadError : public AppError
{
public:
    enum class Kind { http, worker, invalidReply, expired };

    static StemReadError http(int status);              // "Download service returned HTTP <status>."
    static StemReadError worker(const QString& status); // "Download service reported <status in lower case>."
    static StemReadError invalidReply(); // "Download service returned an invalid audio segment."
    static StemReadError expired();      // "The download service took too long to return…"

    Kind kind() const { return errorKind; }
    int httpStatus() const { return statusValue; }
    const QString& workerStatus() const { return workerText; }

    // Whether asking again may help after `error`: invalid replies, expiry, a worker's
    // "TIMED_OUT", the passing HTTP statuses and the network's passing failures.
    static bool canRetry(const std::exception& error);

private:
    StemReadError(QString text, Kind kind, int status, QString worker);
    Kind errorKind;
    int statusValue = 0;
    QString workerText;
};

// A verified, resumable download of a stored stem through the download worker: one
// serverless job per byte range ("/run", then "/status/<id>" until it completes), each
// range checked for its offset, total, exact Base64 length and SHA-256 before it is
// written. The chunk grows from 1 MiB to 2.75 MiB while all goes well and halves (to
// no less than 128 KiB) on a failure worth another try; a chunk is tried three times.
//
// Holds no state of its own; runs entirely on the calling (background) thread.
struct StemRangeReader {
    // One call of the serverless API: a POST of `body` when given, else a GET. Returns
    // the reply's JSON object; throws StemReadError, the session's errors, or the
    // cancellation.
    using Request = std::function<QJsonObject(const QString& path, const std::optional<QJsonObject>& body,
                                              std::stop_token)>;

    Request request;
    // The digest a segment's "sha256" must equal (64 lower-case hexadecimal digits).
    std::function<QString(const QByteArray&)> checksum;

    // The clock of the poll schedule and the deadline, in seconds of a monotonic clock,
    // and the sleep between polls and tries; tests replace both to run without waiting.
    // The sleep returns early when `stop` is requested.
    std::function<double()> now;
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;

    StemRangeReader(Request request, std::function<QString(const QByteArray&)> checksum);

    // The request function over `session` for the endpoint at `origin`, with `key` as
    // the bearer token: 15 s time-out with a body, 45 s without.
    static Request transport(const CloudSession& session, const QString& origin, const QString& key);

    // Appends the stem's bytes from the file's current end up to `total` to the open
    // descriptor `fd`, calling `saved` with the offset reached (first with the starting
    // one). Throws the last StemReadError or transport error, a write failure as the
    // system's error, or the cancellation. Blocks.
    void download(const QString& name, const QString& token, const QString& digest, int64_t total, int fd,
                  const std::function<void(int64_t)>& saved, std::stop_token stop = {}) const;
    // The same from `start`, handing each verified chunk to `append` in order (its
    // errors end the download without another try).
    void download(const QString& name, const QString& token, const QString& digest, int64_t total,
                  int64_t start, const std::function<void(const QByteArray&)>& append,
                  std::stop_token stop = {}) const;

    // One segment job: exactly `count` verified bytes at `offset` of a `total`-byte file.
    QByteArray segment(const QJsonObject& input, int64_t offset, int64_t count, int64_t total,
                       std::stop_token stop) const;

    static constexpr double jobDeadlineSeconds = 120;
};
