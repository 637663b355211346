/*
 * Carries one song through a separation on the server: it encodes the song to FLAC while a second
 * thread sends the warm-up request, uploads the file, polls the job's address until the archive
 * arrives, then unpacks it and puts each stem in the stage folder. Two pieces of state are shared
 * between threads, the progress record and the pacing, each behind its own mutex. `run` moves the
 * record from phase to phase, and `startupProgress` turns it into a fill whenever another thread
 * asks. Failures travel as exceptions, and scope guards reset the phase and clear the unpacked
 * files.
 */
#include "separation/StemServer.h"

#include "separation/CloudFailure.h"
#include "separation/CloudTools.h"
#include "separation/ServerExchange.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <QUrlQuery>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace StemServer
{
namespace
{

using Clock = std::chrono::steady_clock;

const QString noTokenText =
    QStringLiteral("No access token is stored for your GPU server. Add it in the GPU server settings.");
const QString badAddressText =
    QStringLiteral("The GPU server address is not valid. Check it in the GPU server settings.");
const QString plainHttpText =
    QStringLiteral("The GPU server address must start with https:// (plain http:// is only for a "
                   "server on this computer), so that the access token is never sent unencrypted.");
const QString badTokenText = QStringLiteral(
    "The access token contains characters that cannot be sent. Enter it again in the GPU server settings.");
const QString refusedTokenText =
    QStringLiteral("The GPU server refused the access token. Check it in the GPU server settings.");
const QString reachText = QStringLiteral("Could not reach your GPU server. ");

// Replies other than the archive are short texts; the archive is a few stems of a song.
constexpr qint64 maxReplyBytes = qint64(1) << 20;
// The cast comes before the shift because 4 << 30 does not fit a 32-bit int; the result is
// 4294967296 bytes.
constexpr qint64 maxArchiveBytes = qint64(4) << 30;

// What `startupProgress` reads while `run` writes. `lock` covers the three fields below it, and
// `started` belongs to `phase`: the two change together.
struct ProgressRecord {
    std::mutex lock;
    Phase phase = Phase::none;
    Clock::time_point started;
    double uploaded = 0; // fraction
};

std::mutex pacingLock;
Pacing currentPacing;

// The clock is copied under the lock and called after it is released, so a replaced clock may
// itself call `pacing` or `setPacing` without locking the mutex twice.
Clock::time_point now()
{
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard guard(pacingLock);
        clock = currentPacing.clock;
    }
    return clock ? clock() : Clock::now();
}

ProgressRecord& progress()
{
    static ProgressRecord record;
    static std::once_flag made;
    // Gives `started` a real time before anyone reads it; a default time point would be the
    // clock's epoch.
    std::call_once(made, [] { record.started = now(); });
    return record;
}

void enterPhase(Phase phase)
{
    // Read before the record is locked, so that a replaced clock never runs under that lock.
    const Clock::time_point at = now();
    ProgressRecord& record = progress();
    std::lock_guard guard(record.lock);
    record.phase = phase;
    record.started = at;
}

Phase currentPhase()
{
    ProgressRecord& record = progress();
    std::lock_guard guard(record.lock);
    return record.phase;
}

void recordUpload(qint64 sent, qint64 total)
{
    // A total of zero or less says nothing about the fraction, and dividing by it must not happen.
    // Otherwise 30 of 120 bytes gives 0.25, which the bar shows as 0.12 + 0.43 * 0.25 = 0.2275.
    if (total <= 0)
        return;
    ProgressRecord& record = progress();
    std::lock_guard guard(record.lock);
    record.uploaded = std::min(1.0, double(sent) / double(total));
}

// The token becomes part of a header line, where a line break would end the header early. `run`
// therefore checks it before the first request is built.
bool hasControlCharacters(const QString& text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.category() == QChar::Other_Control; });
}

QList<std::pair<QByteArray, QByteArray>> authorised(const QString& token)
{
    return {{"Authorization", "Bearer " + token.toUtf8()}};
}

// Poll replies are saved under the archive's large limit, so only the first 1 MiB of a text reply
// is brought into memory. A file that cannot be opened reads as empty.
QByteArray readCapped(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(maxReplyBytes);
}

void removeQuietly(const QString& path)
{
    QFileInfo info(path);
    // A link to a folder is removed as a link; going through it would delete the contents of the
    // folder it points to.
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Moves `from` to `to` within one folder tree; the system's reason on failure.
void moveInto(const QString& from, const QString& to)
{
    // rename replaces an existing file in one step but cannot cross file systems, so both paths
    // have to stay on the same one.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw AppError(QStringLiteral("Could not move “%1”: %2")
                           .arg(QFileInfo(from).fileName(), QString::fromLocal8Bit(std::strerror(errno))));
}

// Runs `action` when the scope is left, whichever way.
template <typename Action> struct OnExit {
    Action action;
    // Also runs while an exception unwinds the scope. A destructor must not throw, so an action
    // that did would end the program.
    ~OnExit() { action(); }
};
template <typename Action> OnExit(Action) -> OnExit<Action>;

// Gives a text only when the server refuses the caller (401, 402, 403), as the upload would be
// pointless then. An unreachable server or another status gives nothing, and the upload that
// follows reports its own result.
std::optional<QString> warmUp(const QUrl& url, const QString& token, std::stop_token stop)
{
    ServerExchange::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = authorised(token);
    request.timeoutSeconds = 30;
    const ServerExchange::Reply reply = ServerExchange::perform(request, stop);
    if (reply.failed || reply.cancelled)
        return std::nullopt;
    if (reply.status == 401 || reply.status == 402 || reply.status == 403)
        return detail(reply.status, reply.body);
    return std::nullopt;
}

// Asks the server to drop the job, without waiting for it; the answer does not matter.
void cancelQuietly(const QUrl& url, const QString& token)
{
    // Everything is captured by value because `run` may have ended before the pool gets to this.
    // No stop token is passed on: the one of the job has been requested already and would end this
    // request too.
    QThreadPool::globalInstance()->start([url, token] {
        ServerExchange::Request request;
        request.method = "DELETE";
        request.url = url;
        request.headers = authorised(token);
        request.timeoutSeconds = 15;
        ServerExchange::perform(request);
    });
}

void pause(std::chrono::milliseconds length, std::stop_token stop)
{
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    // Nobody notifies `wake`; the wait ends by time or by the stop request. The predicate that is
    // always false keeps a spurious wake-up from shortening the pause.
    wake.wait_for(guard, stop, length, [] { return false; });
    if (stop.stop_requested())
        throw AppError::cancelled();
}

// The same address answers 202 while the job is pending and sends the archive as the body of
// another 2xx reply. Since the kind of reply is not known beforehand, each body goes to the
// ".part" file and is sorted out by status.
void waitForResult(const QUrl& pollUrl, const QString& token, const QString& archive,
                   const std::function<void(const QString&)>& note, std::stop_token stop)
{
    const Clock::time_point start = now();
    const QString partial = archive + QStringLiteral(".part");
    for (;;) {
        if (stop.stop_requested())
            throw AppError::cancelled();
        // The limit of 20 minutes is looked at only between polls, so it does not cut off an
        // archive that is already downloading.
        if (now() - start > std::chrono::seconds(1200))
            throw CloudFailure(QStringLiteral("The server is taking too long. Try again."));

        ServerExchange::Request request;
        request.url = pollUrl;
        request.headers = authorised(token);
        request.timeoutSeconds = 60;
        request.saveTo = partial;
        request.maxBodyBytes = maxArchiveBytes;
        const ServerExchange::Reply reply = ServerExchange::perform(request, stop);
        // One failed poll ends the wait; there is no retry. Cancellation is told apart from
        // failure because `run` answers it by dropping the job on the server.
        if (reply.cancelled || reply.failed) {
            QFile::remove(partial);
            if (reply.cancelled)
                throw AppError::cancelled();
            throw CloudFailure(reachText + reply.errorText);
        }

        if (reply.status == 202) {
            const QString text = QString::fromUtf8(readCapped(partial));
            QFile::remove(partial);
            // The body is searched for the quoted word, not parsed; a 202 without it counts as a
            // separation in progress.
            if (text.contains(QStringLiteral("\"starting\""))) {
                note(QStringLiteral("Waiting for a GPU to start on your server…"));
            } else {
                // Entered once, so `started` keeps the moment the GPU was first seen working. A
                // later "starting" reply does not move the phase back.
                if (currentPhase() != Phase::ready)
                    enterPhase(Phase::ready);
                note(QStringLiteral("Separating on your GPU server…"));
            }
            pause(pacing().pollPause, stop);
            continue;
        }
        // 202 was handled above, so this is the finished archive. The phase is set here as well
        // because a quick job may never have answered 202.
        if (reply.status >= 200 && reply.status <= 299) {
            enterPhase(Phase::ready);
            note(QStringLiteral("Downloading the stems…"));
            removeQuietly(archive);
            // The archive gets its final name only after the whole reply has arrived.
            moveInto(partial, archive);
            return;
        }
        // With `saveTo` set the error text is in the file, so it is read back before the file is
        // removed.
        const QByteArray body = readCapped(partial);
        QFile::remove(partial);
        throw CloudFailure(detail(reply.status, body));
    }
}

// Unpacks the archive into `folder` with bsdtar, which refuses absolute names and "..".
void unpack(const QString& archive, const QString& folder, std::stop_token stop)
{
    // Starts from an empty folder, so a stem left there earlier cannot pass for one from this
    // archive.
    removeQuietly(folder);
    if (!QDir().mkpath(folder))
        throw AppError(QStringLiteral("Could not create the folder “%1”.").arg(QFileInfo(folder).fileName()));
    const CloudTools::RunResult result = CloudTools::run(
        QStringLiteral("/usr/bin/bsdtar"),
        {QStringLiteral("-x"), QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions"),
         QStringLiteral("-f"), archive, QStringLiteral("-C"), folder},
        stop);
    if (!result.succeeded())
        throw CloudFailure(QStringLiteral("Could not open the stems the server sent."));
}

// True when `path` is a regular file itself, not a link to one.
bool isPlainFile(const QString& path)
{
    // lstat describes the link itself, where stat would follow it and report the target.
    struct stat info {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// True for anything at the path, a dangling link included, so `run` can tell a missing stem from
// one of the wrong kind.
bool exists(const QString& path)
{
    struct stat info {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

// The ranges of the phases join up, so the fill does not fall back from one to the next.
// Compressing nears 0.12 without reaching it (about 0.076 after 3 seconds), uploading goes from
// 0.12 to 0.55 (0.335 at half), and waiting nears 0.95 (about 0.80 after 12 seconds).
std::optional<double> startupProgress(Phase phase, double uploaded, double seconds)
{
    switch (phase) {
    case Phase::none:
        return std::nullopt;
    case Phase::compressing:
        return 0.12 * (1 - std::exp(-seconds / 3));
    case Phase::uploading:
        return 0.12 + 0.43 * uploaded;
    case Phase::waitingForGPU:
        return 0.55 + 0.4 * (1 - std::exp(-seconds / 12));
    case Phase::ready:
        return 1.0;
    }
    return std::nullopt;
}

std::optional<double> startupProgress()
{
    const Clock::time_point at = now();
    ProgressRecord& record = progress();
    std::lock_guard guard(record.lock);
    const double seconds = std::chrono::duration<double>(at - record.started).count();
    return startupProgress(record.phase, record.uploaded, seconds);
}

// The server's own "detail" text wins, even for a 401. Failing that, a 401 gets the fixed token
// text and other statuses show their number with the start of the body: a 503 with a blank body
// gives "Server error 503."
QString detail(int status, const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonValue text = document.object().value(QStringLiteral("detail"));
        if (text.isString())
            return text.toString();
    }
    if (status == 401)
        return refusedTokenText;
    const QString text = QString::fromUtf8(body).trimmed();
    QString result = QStringLiteral("Server error ") + QString::number(status);
    if (text.isEmpty())
        return result + u'.';
    return result + QStringLiteral(": ") + CloudTools::leading(text, 200);
}

// Takes effect at the next read of the clock or the next pause, even in a job that is already
// running.
void setPacing(const Pacing& value)
{
    std::lock_guard guard(pacingLock);
    currentPacing = value;
}

Pacing pacing()
{
    std::lock_guard guard(pacingLock);
    return currentPacing;
}

void run(const QString& input, const QString& stage, const QString& format, const QString& layout,
         const QStringList& names, const std::optional<QString>& accessToken,
         const std::function<void(const QString&)>& note, std::stop_token stop)
{
    // Declared first and so run last, on a normal return and on every throw: `startupProgress` is
    // absent again once the job has ended.
    OnExit backToNone{[] { enterPhase(Phase::none); }};

    // Read once, so the warm-up, the upload and the polls go to the same server even if the
    // setting changes meanwhile.
    const QString address = url();
    if (!accessToken)
        throw CloudFailure(noTokenText);
    if (hasControlCharacters(*accessToken))
        throw CloudFailure(badTokenText);
    const std::optional<QUrl> warmUpUrl = ServerExchange::endpoint(address, QStringLiteral("/warmup"));
    std::optional<QUrl> jobsUrl = ServerExchange::endpoint(address, QStringLiteral("/jobs"));
    if (!warmUpUrl || !jobsUrl)
        throw CloudFailure(badAddressText);
    if (!ServerExchange::mayCarryToken(*jobsUrl))
        throw CloudFailure(plainHttpText);

    // For "wav" the stems travel as FLAC, which is smaller and lossless, and are converted after
    // unpacking.
    const QString transfer = format == u"mp3" ? QStringLiteral("mp3") : QStringLiteral("flac");

    // The warm-up wakes the server while the song is compressed. It stops with the run,
    // and is dropped unread when the encoding fails.
    std::optional<QString> warmUpFailure;
    // Declared after `warmUpFailure`, which it writes, so it is destroyed first. When encoding
    // throws, the jthread's destructor requests `own` to stop and joins; `either` passes on that
    // request as well as the caller's `stop`.
    std::jthread warmUpTask([&, url = *warmUpUrl, token = *accessToken](std::stop_token own) {
        std::stop_source either;
        std::stop_callback fromOwn(own, [&] { either.request_stop(); });
        std::stop_callback fromRun(stop, [&] { either.request_stop(); });
        warmUpFailure = warmUp(url, token, either.get_token());
    });

    enterPhase(Phase::compressing);
    note(QStringLiteral("Starting a GPU and preparing the song…"));
    const QString upload = stage + QStringLiteral("/.upload.flac");
    CloudTools::encodeFLAC(input, upload, stop);

    // `warmUpFailure` has no lock; the join is what makes it readable here. It also means a
    // refused token is reported before the song is uploaded.
    warmUpTask.join();
    if (warmUpFailure)
        throw CloudFailure(*warmUpFailure);

    {
        // Without this a second job would begin its upload at the first one's final fraction, 0.55
        // on the bar instead of 0.12. The block releases the lock before `enterPhase` takes it
        // again.
        ProgressRecord& record = progress();
        std::lock_guard guard(record.lock);
        record.uploaded = 0;
    }
    enterPhase(Phase::uploading);
    note(QStringLiteral("Uploading to your GPU server…"));

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("layout"), layout);
    query.addQueryItem(QStringLiteral("format"), transfer);
    jobsUrl->setQuery(query);
    ServerExchange::Request jobRequest;
    jobRequest.method = "POST";
    jobRequest.url = *jobsUrl;
    jobRequest.headers = authorised(*accessToken);
    jobRequest.headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "audio/flac"));
    jobRequest.timeoutSeconds = 60;
    jobRequest.uploadFile = upload;
    jobRequest.maxBodyBytes = maxReplyBytes;
    jobRequest.onUploadProgress = recordUpload;
    const ServerExchange::Reply jobReply = ServerExchange::perform(jobRequest, stop);
    if (jobReply.cancelled)
        throw AppError::cancelled();
    if (jobReply.failed)
        throw CloudFailure(reachText + jobReply.errorText);
    if (jobReply.status < 200 || jobReply.status > 299)
        throw CloudFailure(detail(jobReply.status, jobReply.body));
    const QJsonObject accepted =
        CloudTools::json(jobReply.body, QStringLiteral("The server sent an unexpected reply"));
    const std::optional<QString> jobId = CloudTools::string(accepted, {QStringLiteral("job")});
    if (!jobId || jobId->isEmpty())
        throw CloudFailure(QStringLiteral("The server did not return a job id."));

    // The job has been accepted, so the encoded copy is no longer needed.
    QFile::remove(upload);
    enterPhase(Phase::waitingForGPU);

    // The id is one path segment, whatever it holds ("/" included).
    const std::optional<QUrl> jobUrl = ServerExchange::endpoint(
        address, QStringLiteral("/jobs/") + QString::fromLatin1(QUrl::toPercentEncoding(*jobId)));
    if (!jobUrl)
        throw CloudFailure(badAddressText);
    const QString archive = stage + QStringLiteral("/.stems.zip");
    try {
        waitForResult(*jobUrl, *accessToken, archive, note, stop);
    } catch (const AppError& error) {
        // Only a cancelled wait leaves a job that nobody wants on the server. The bare throw below
        // passes the original exception on.
        if (error.isCancellation())
            cancelQuietly(*jobUrl, *accessToken);
        throw;
    }

    const QString unpacked = stage + QStringLiteral("/.unpacked");
    unpack(archive, unpacked, stop);
    OnExit tidy{[&] {
        removeQuietly(unpacked);
        removeQuietly(archive);
    }};

    // Stems are placed one by one, and a failure leaves the earlier ones in `stage`; the set is
    // complete only when `run` returns normally.
    for (const QString& name : names) {
        const QString stem = StemLayout::capitalized(name);
        const QString source = unpacked + u'/' + stem + u'.' + transfer;
        if (!exists(source))
            throw CloudFailure(QStringLiteral("The server did not return a ") + stem +
                               QStringLiteral(" stem."));
        // A link or a folder in place of a stem could point anywhere; only plain files
        // that bsdtar wrote inside the unpack folder are taken.
        if (!isPlainFile(source))
            throw CloudFailure(QStringLiteral("Could not open the stems the server sent."));
        const QString target = stage + u'/' + stem + u'.' + format;
        // Clears a folder too, which neither the rename nor ffmpeg could overwrite.
        removeQuietly(target);
        // True only for mp3, where the file is just moved. For wav, "Drums.flac" becomes
        // "Drums.wav" with 32-bit float samples.
        if (transfer == format) {
            moveInto(source, target);
            continue;
        }
        note(QStringLiteral("Unpacking ") + stem + QStringLiteral("…"));
        const std::optional<QString> ffmpeg = CloudTools::ffmpeg();
        if (!ffmpeg)
            throw CloudFailure(QStringLiteral("The bundled audio tool (ffmpeg) is missing."));
        const CloudTools::RunResult converted = CloudTools::run(
            *ffmpeg,
            {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
             QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), source,
             QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), target},
            stop);
        if (!converted.succeeded())
            throw CloudFailure(QStringLiteral("Could not unpack the ") + stem + QStringLiteral(" stem."));
    }
}

} // namespace StemServer
