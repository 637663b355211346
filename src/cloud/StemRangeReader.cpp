/*
 * Fetches a stored file piece by piece and makes each piece prove itself before it is handed on.
 * The descriptor form of `download` finds where to resume and passes a writing callback to the
 * other form, which picks the ranges and retries them; `segment` starts a job for one range, polls
 * it and checks the result. Network calls go through `request`, usually the function built by
 * `transport`. Failures travel as exceptions, and `StemReadError::canRetry` decides, both for a
 * poll and for a whole range, whether to try again. A stop request is looked at around each wait,
 * because the sleep itself does not report one.
 */
#include "cloud/StemRangeReader.h"

#include "cloud/CloudSession.h"
#include "cloud/JsonNumber.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace
{

constexpr int64_t firstChunk = 1'048'576;
// At this size the Base64 text of a segment is 4 * 961,195 = 3,844,780 characters.
constexpr int64_t largestChunk = 2'883'584;
constexpr int64_t smallestChunk = 131'072;

double monotonicSeconds()
{
    // The lambda runs once, at the first call, so the values count from that moment; they are
    // useful for differences only.
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return double(clock.nsecsElapsed()) / 1e9;
}

void sleepUnlessStopped(std::chrono::milliseconds wait, std::stop_token stop)
{
    // Nothing else can reach this mutex or condition variable, and the predicate is constantly
    // false, so a spurious wake-up goes back to waiting. The wait ends by time or by the stop
    // request, and the caller must check which it was.
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    wake.wait_for(guard, stop, wait, [] { return false; });
}

void throwIfStopped(std::stop_token stop)
{
    if (stop.stop_requested())
        throw AppError::cancelled();
}

std::chrono::milliseconds seconds(double value)
{
    // Rounded to whole milliseconds: 0.25 becomes 250.
    return std::chrono::milliseconds(std::llround(value * 1000));
}

bool canRetry(std::exception_ptr error)
{
    try {
        // Rethrowing is the way to look inside an `exception_ptr`. Something not derived from
        // `std::exception` counts as final.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return StemReadError::canRetry(e);
    } catch (...) {
        return false;
    }
}

} // namespace

StemReadError::StemReadError(QString text, Kind kind, int status, QString worker)
    : AppError(std::move(text)), errorKind(kind), statusValue(status), workerText(std::move(worker))
{
}

StemReadError StemReadError::http(int status)
{
    return StemReadError(QStringLiteral("Download service returned HTTP ") + QString::number(status) +
                             QStringLiteral("."),
                         Kind::http, status, {});
}

StemReadError StemReadError::worker(const QString& status)
{
    // The message gets the lower-case form, while the error keeps the status as received, because
    // `canRetry` compares it with the upper-case "TIMED_OUT".
    return StemReadError(QStringLiteral("Download service reported ") + status.toLower() +
                             QStringLiteral("."),
                         Kind::worker, 0, status);
}

StemReadError StemReadError::invalidReply()
{
    return StemReadError(QStringLiteral("Download service returned an invalid audio segment."),
                         Kind::invalidReply, 0, {});
}

StemReadError StemReadError::expired()
{
    return StemReadError(QStringLiteral("The download service took too long to return an audio segment."),
                         Kind::expired, 0, {});
}

bool StemReadError::canRetry(const std::exception& error)
{
    // Must come before the `AppError` test below: a `StemReadError` is an `AppError` too and would
    // be judged by the network rules there.
    if (const auto* read = dynamic_cast<const StemReadError*>(&error)) {
        switch (read->kind()) {
        case Kind::invalidReply:
        case Kind::expired:
            return true;
        case Kind::worker:
            return read->workerStatus() == QLatin1String("TIMED_OUT");
        case Kind::http: {
            const int status = read->httpStatus();
            // Other statuses are final: a 404, for example, ends the download at the first try.
            return status == 408 || status == 425 || status == 429 || status == 500 || status == 502 ||
                   status == 503 || status == 504 || (status >= 520 && status <= 524);
        }
        }
        return false;
    }
    // A reply that was no HTTP answer at all may pass too.
    if (const auto* app = dynamic_cast<const AppError*>(&error))
        return CloudSession::isPassingFailure(*app) ||
               (app->domain() == CloudSession::urlErrorDomain &&
                app->code() == int(CloudSession::UrlError::badServerResponse));
    return false;
}

StemRangeReader::StemRangeReader(Request request, std::function<QString(const QByteArray&)> checksum)
    : request(std::move(request)), checksum(std::move(checksum)), now(monotonicSeconds),
      sleep(sleepUnlessStopped)
{
}

StemRangeReader::Request StemRangeReader::transport(const CloudSession& session, const QString& origin,
                                                    const QString& key)
{
    // The session is held by reference and must outlive the returned function; the origin and the
    // key are copied into it.
    return [&session, origin, key](const QString& path, const std::optional<QJsonObject>& body,
                                   std::stop_token stop) -> QJsonObject {
        const QUrl url(origin + path, QUrl::StrictMode);
        // The request carries the bearer key, so an address that is not https is refused before
        // anything is sent.
        if (!url.isValid() || url.scheme() != QLatin1String("https"))
            throw CloudSession::urlError(CloudSession::UrlError::badURL);
        QNetworkRequest network(url);
        network.setTransferTimeout(body ? 15'000 : 45'000);
        network.setRawHeader("Authorization", "Bearer " + key.toUtf8());
        QByteArray payload;
        if (body) {
            network.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        }
        const CloudSession::Reply reply =
            session.send(network, body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET"), payload,
                         body.has_value(), stop);
        // Status 0 stands for no HTTP answer. It gets the one error code that `canRetry` accepts
        // besides the session's passing failures.
        if (reply.status == 0)
            throw CloudSession::urlError(CloudSession::UrlError::badServerResponse);
        if (reply.status < 200 || reply.status > 299)
            throw StemReadError::http(reply.status);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
        // An empty body, broken JSON or a top-level array all end here, as a failure that may be
        // retried.
        if (error.error != QJsonParseError::NoError || !document.isObject())
            throw StemReadError::invalidReply();
        return document.object();
    };
}

QByteArray StemRangeReader::segment(const QJsonObject& input, int64_t offset, int64_t count, int64_t total,
                                    std::stop_token stop) const
{
    const QJsonObject started = request(
        QStringLiteral("/run"),
        QJsonObject{{QStringLiteral("input"), input},
                    {QStringLiteral("policy"), QJsonObject{{QStringLiteral("executionTimeout"), 20000},
                                                           {QStringLiteral("ttl"), 300000}}}},
        stop);
    static const QRegularExpression idForm(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,128}")));
    const QJsonValue idValue = started.value(QStringLiteral("id"));
    // The id goes into the next request's path, so it must be a plain token.
    if (!idValue.isString() || !idForm.match(idValue.toString()).hasMatch())
        throw StemReadError::invalidReply();
    const QString id = idValue.toString();

    // The time limit starts once the job is accepted; the time taken by "/run" is not part of it.
    const double deadline = now() + jobDeadlineSeconds;
    // While the job is waiting or running, the sleeps before the polls are 0.25, 0.5, 1, 2 and
    // then 2 seconds each.
    double delay = 0.25;
    int failedPolls = 0;
    for (;;) {
        // Checked before the sleep, so a poll that starts its wait just within the limit still
        // runs, and its result is used.
        if (now() >= deadline)
            throw StemReadError::expired();
        throwIfStopped(stop);
        sleep(seconds(delay), stop);
        throwIfStopped(stop);
        QJsonObject status;
        try {
            status = request(QStringLiteral("/status/") + id, std::nullopt, stop);
        } catch (const std::exception& error) {
            // A stop during the request may surface as some transport error; the caller gets the
            // cancellation instead.
            if (stop.stop_requested())
                throw AppError::cancelled();
            // `failedPolls` is not reset by a good poll, so one job survives two failed polls,
            // followed by waits of 0.5 and 1 second. The third failure leaves this method, and
            // `download` may then start a new job for the range.
            if (StemReadError::canRetry(error) && failedPolls < 2) {
                if (now() >= deadline)
                    throw StemReadError::expired();
                ++failedPolls;
                delay = 0.5 * failedPolls;
                continue;
            }
            throw;
        }
        const QJsonValue state = status.value(QStringLiteral("status"));
        if (!state.isString())
            throw StemReadError::invalidReply();
        const QString text = state.toString();
        if (text == QLatin1String("IN_QUEUE") || text == QLatin1String("IN_PROGRESS")) {
            delay = std::min(delay * 2, 2.0);
            continue;
        }
        // Any other state ends the job. Of these, `canRetry` lets just "TIMED_OUT" be tried again.
        if (text != QLatin1String("COMPLETED"))
            throw StemReadError::worker(text);

        const QJsonValue outputValue = status.value(QStringLiteral("output"));
        if (!outputValue.isObject())
            throw StemReadError::invalidReply();
        const QJsonObject output = outputValue.toObject();
        const QJsonValue data = output.value(QStringLiteral("data"));
        const QJsonValue digest = output.value(QStringLiteral("sha256"));
        // The reply must describe the very range asked for, and the text must have the padded
        // Base64 length before it is decoded: 131,072 bytes need 4 * (131,074 / 3) = 4 * 43,691 =
        // 174,764 characters.
        if (jsonWholeNumber(output.value(QStringLiteral("total"))) != total ||
            jsonWholeNumber(output.value(QStringLiteral("offset"))) != offset || !data.isString() ||
            !digest.isString() || data.toString().size() != 4 * ((count + 2) / 3))
            throw StemReadError::invalidReply();
        // By default the decoder skips invalid characters; this option turns them into a failure.
        const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
            data.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // The text length alone does not settle the size, since 174,764 characters can hold
        // 131,071 to 131,073 bytes depending on the padding.
        if (!decoded || decoded.decoded.size() != count || checksum(decoded.decoded) != digest.toString())
            throw StemReadError::invalidReply();
        return decoded.decoded;
    }
}

void StemRangeReader::download(const QString& name, const QString& token, const QString& digest,
                               int64_t total, int64_t start,
                               const std::function<void(const QByteArray&)>& append,
                               std::stop_token stop) const
{
    int64_t offset = start;
    int64_t chunk = firstChunk;
    // Nothing is requested when `start` is already at or past `total`.
    while (offset < total) {
        // Counted per range: each range that succeeds gives the next one a fresh set of tries.
        int failedTries = 0;
        throwIfStopped(stop);
        for (;;) {
            // Worked out anew for each try, because a failure changes `chunk`. The last range is
            // cut to what remains.
            const int64_t count = std::min(total - offset, chunk);
            const QJsonObject input{{QStringLiteral("token"), token},
                                    {QStringLiteral("stem"), name},
                                    {QStringLiteral("sha256"), digest},
                                    {QStringLiteral("offset"), qint64(offset)},
                                    {QStringLiteral("count"), qint64(count)}};
            QByteArray bytes;
            try {
                bytes = segment(input, offset, count, total, stop);
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                // The third failure, a final one, or any failure after a stop request goes to the
                // caller unchanged.
                if (stop.stop_requested() || failedTries >= 2 || !canRetry(error))
                    throw;
                sleep(std::chrono::milliseconds(500 * (failedTries + 1)), stop);
                // Halves what was really asked for, not `chunk`. With 300,000 bytes left and a
                // chunk of 2 MiB, half the chunk would ask for the same 300,000 again; this way
                // the next try asks for 150,000.
                chunk = std::max(count / 2, smallestChunk);
                ++failedTries;
                throwIfStopped(stop);
                continue;
            }
            append(bytes);
            offset += bytes.size();
            // Growth restarts from the size that just worked: 1 MiB, 2 MiB, then 2.75 MiB, where
            // the cap cuts off 4 MiB.
            chunk = std::min(chunk * 2, largestChunk);
            break;
        }
    }
}

void StemRangeReader::download(const QString& name, const QString& token, const QString& digest,
                               int64_t total, int fd, const std::function<void(int64_t)>& saved,
                               std::stop_token stop) const
{
    // The seek does two things: its result is the resume offset, and it leaves the descriptor at
    // the end, where the writes below continue. Bytes already in the file count as done and are
    // not read again.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        throw AppError::posix(errno);
    int64_t offset = end;
    if (saved)
        saved(offset);
    download(
        name, token, digest, total, offset,
        [&](const QByteArray& bytes) {
            // One `write` may take only part of the bytes, so the loop goes on from where the last
            // one ended.
            qsizetype done = 0;
            while (done < bytes.size()) {
                const ssize_t step = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (step < 0 && errno == EINTR)
                    continue;
                // A write of zero bytes sets no `errno`, so it is reported as EIO; treating it as
                // progress would loop forever.
                if (step <= 0)
                    throw AppError::posix(step < 0 ? errno : EIO);
                done += step;
            }
            // This offset runs alongside the one inside the other `download`; both start at the
            // file's end and grow by the same segments.
            offset += bytes.size();
            if (saved)
                saved(offset);
        },
        stop);
}
