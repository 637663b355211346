/*
 * Brings a stem to disk by the road that suits its format and returns a file to play.
 * receiveFile() sends an mp3 asset to downloadMP3() and anything else to the single download.
 * downloadMP3() gives StemFile a part file, a list of routes and callbacks, and StemFile calls
 * back into fetchRoute() for a route it tries. The routes share that one part file, filled either
 * by the C transfer function or by StemRangeReader. The ffmpeg run at the end serves both MP3
 * playback copies and the wv stems of download().
 */
#include "cloud/StemCloud.h"

#include "cloud/StemRangeReader.h"
#include "cloud/UploadTransport.h"
#include "platform/AudioFile.h"
#include "platform/ChildProcess.h"
#include "platform/MediaConverter.h"
#include "platform/Sha256.h"
#include "separation/CloudFailure.h"
#include "separation/StemFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

// "vocals" -> "Vocals".
QString titled(const QString& name)
{
    return name.left(1).toUpper() + name.mid(1).toLower();
}

// The size of the regular file at `path` (a link is not followed), or nothing.
std::optional<int64_t> regularFileSize(const QString& path)
{
    struct stat info {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return int64_t(info.st_size);
}

// The transfer functions poll this to learn that the caller asked them to stop.
int stopRequested(void* context)
{
    // The context is the address of fetchRoute()'s own stop token, which outlives the blocking
    // transfer; nonzero means stop.
    return static_cast<const std::stop_token*>(context)->stop_requested() ? 1 : 0;
}

// Reports the part file's size every interval until destroyed. The transfer itself
// only writes the file, so its size is the one honest measure of progress.
class SizePoll
{
public:
    // The path is moved into the thread, but `update` is held by reference and must outlive the
    // poll.
    SizePoll(QString path, const StemCloud::DownloadUpdate& update)
        : worker([path = std::move(path), &update](std::stop_token stop) {
              // The mutex guards no data; it is here because the condition variable needs a lock
              // to wait with.
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              while (!stop.stop_requested()) {
                  // The first report comes at once, before any wait; while the file does not
                  // exist, nothing is reported.
                  if (const std::optional<int64_t> size = regularFileSize(path))
                      update(StemDownloadUpdate::saved(*size));
                  // The predicate is never true, so only the interval or a stop request ends the
                  // wait. The stop wakes it immediately, which spares the destructor a delay of up
                  // to 350 ms.
                  wake.wait_for(lock, stop, StemCloud::sizePollInterval, [] { return false; });
              }
          })
    {
    }
    // Stops and joins, so no report comes after the poll ends.
    ~SizePoll() = default;

private:
    std::jthread worker;
};

} // namespace

QStringList StemCloud::downloadRoutes(bool withMirror)
{
    // fetchRoute() compares these texts and shows them in lower case to the user, so a renamed
    // route must be changed there too.
    QStringList routes{QStringLiteral("Storage"), QStringLiteral("Download service")};
    if (withMirror)
        routes.prepend(QStringLiteral("Mirror"));
    return routes;
}

std::pair<int64_t, QString> StemCloud::receiveFile(const QString& name, const QString& token,
                                                   const QString& target, std::optional<int64_t> expected,
                                                   const std::optional<StemAsset>& asset,
                                                   const std::optional<QUrl>& mirror,
                                                   const DownloadUpdate& update, std::stop_token stop) const
{
    // The name becomes part of a file name beside the target and of the object's
    // key: a plain word only, never a path.
    static const QRegularExpression plainName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{1,64}")));
    // The pattern must match the whole name, so an empty one, "../x" or one of 65 characters is
    // refused.
    if (!plainName.match(name).hasMatch())
        throw CloudFailure(QStringLiteral("The stem name is not valid."));
    // Only this road receives the stop token; the single download below runs until it finishes or
    // fails.
    if (asset && asset->format == StemAsset::Format::mp3)
        return downloadMP3(name, token, target, *asset, mirror, update, stop);
    update(StemDownloadUpdate::phase(QStringLiteral("Downloading audio from storage")));
    const int64_t size = download(name, token, target, expected, asset,
                                  [&](int64_t count) { update(StemDownloadUpdate::saved(count)); });
    return {size, target};
}

std::pair<int64_t, QString> StemCloud::downloadMP3(const QString& name, const QString& token,
                                                   const QString& target, const StemAsset& asset,
                                                   const std::optional<QUrl>& mirror,
                                                   const DownloadUpdate& update, std::stop_token stop) const
{
    // The digest both names the part file and verifies it, so this road cannot start without one.
    if (!asset.sha256)
        throw CloudFailure(QStringLiteral("The GPU did not supply the MP3 checksum."));
    const QString sha256 = *asset.sha256;
    // With the digest in its name, a part file is found again for the same content, while a stem
    // with other content gets a part file of its own.
    const QString part =
        QDir(QFileInfo(target).absolutePath())
            .filePath(QLatin1Char('.') + name + QLatin1Char('-') + sha256 + QStringLiteral(".partial.mp3"));
    // Stems run to tens of megabytes: larger reads keep the check quick.
    const auto digest = [](int fd) { return Sha256::hexOfRemaining(fd, 262'144); };
    // The route callback only fills the part file. Checking size and digest is StemFile's work,
    // which is why fetchRoute() returns without doing so.
    StemFile(asset.bytes, sha256, digest)
        .obtain(
            part, target, downloadRoutes(mirror.has_value()),
            [&] {
                update(StemDownloadUpdate::phase(
                    QStringLiteral("Waiting for another Quillmarsh window to release this stem")));
            },
            [&] { update(StemDownloadUpdate::phase(QStringLiteral("Checking the saved file"))); },
            [&](const QString& route) {
                fetchRoute(route, name, token, sha256, asset.bytes, part, mirror, update, stop);
            },
            stop);
    update(StemDownloadUpdate::phase(QStringLiteral("Opening the verified audio for playback")));
    // The size is the MP3's even when the returned path is the decoded copy. canPlay() and
    // decodeMP3() are handed over as the playback test and the decoder.
    return {asset.bytes, StemFile::playableURL(target, sha256, canPlay, decodeMP3)};
}

void StemCloud::fetchRoute(const QString& route, const QString& name, const QString& token,
                           const QString& sha256, int64_t expected, const QString& part,
                           const std::optional<QUrl>& mirror, const DownloadUpdate& update,
                           std::stop_token stop) const
{
    // An earlier route or attempt may have left bytes behind: a part file of 1,000,000 bytes is
    // reported as that offset, a missing one as 0.
    update(StemDownloadUpdate::startingOffset(regularFileSize(part).value_or(0)));
    // This route reports its own counts, so it needs no size poll and leaves before the shared
    // transfer below.
    if (route == QLatin1String("Download service")) {
        update(StemDownloadUpdate::phase(QStringLiteral("Requesting audio from the download service")));
        downloadFromAPI(
            name, token, sha256, expected, part,
            [&](int64_t count) { update(StemDownloadUpdate::saved(count)); }, stop);
        return;
    }
    update(StemDownloadUpdate::phase(QStringLiteral("Connecting to ") + route.toLower()));
    // A mirror is a public delivery address: it gets no storage credentials.
    QString url;
    // For a mirror these stay empty, and the transfer function receives three empty header lines.
    QString lines[3];
    if (route == QLatin1String("Mirror") && mirror) {
        url = mirror->toString(QUrl::FullyEncoded);
    } else {
        // Signed anew on each call, so a later attempt does not carry an old time stamp. Host is
        // signed as well but not listed, since an HTTP client derives it from the address.
        const SignedRequest request =
            signedRequest(QStringLiteral("GET"), token, name + QStringLiteral(".mp3"), Sha256::hex({}));
        url = request.url;
        const char* names[3] = {"Authorization", "x-amz-date", "x-amz-content-sha256"};
        for (int i = 0; i < 3; ++i) {
            const QString value = request.header(QLatin1String(names[i]));
            if (!value.isEmpty())
                lines[i] = QLatin1String(names[i]) + QStringLiteral(": ") + value;
        }
    }
    if (url.isEmpty())
        throw CloudSession::urlError(CloudSession::UrlError::badURL);

    int code = 0;
    int64_t status = 0;
    {
        // The inner scope joins the poll before the result is examined. Otherwise its thread could
        // call `update` at the same time as the final report or the next route.
        const SizePoll poll(part, update);
        // The temporary byte arrays live until the end of this full expression, so the pointers
        // stay valid throughout the blocking call.
        code =
            GVDownloadActiveMP3(url.toUtf8().constData(), lines[0].toUtf8().constData(),
                                lines[1].toUtf8().constData(), lines[2].toUtf8().constData(),
                                QFile::encodeName(part).constData(), expected, stopRequested, &stop, &status);
    }
    // Tested before the code, so that a transfer broken off on request counts as cancelled and not
    // as a transport error.
    if (stop.stop_requested())
        throw AppError::cancelled();
    const QString label = titled(name) + QStringLiteral(" download");
    if (code != 0)
        throw UploadHTTPError::transport(code, label);
    if (status == 404)
        throw StemStorageError();
    // 206 is the answer to a range request, as when a part file is continued; 200 delivers the
    // whole object.
    if (status != 200 && status != 206)
        throw UploadHTTPError::status(int(status), label, {});
    // The poll may have missed the last bytes written, so the count is brought up to the full size
    // here.
    update(StemDownloadUpdate::saved(expected));
}

void StemCloud::downloadFromAPI(const QString& name, const QString& token, const QString& checksum,
                                int64_t expected, const QString& part,
                                const std::function<void(int64_t)>& saved, std::stop_token stop) const
{
    const int fd = GVOpenMP3Part(QFile::encodeName(part).constData(), expected);
    if (fd < 0)
        throw CloudFailure(QStringLiteral("Could not open the partial MP3."));
    // Closed on every exit; the lock on the part file goes with it.
    const std::unique_ptr<int, void (*)(int*)> handle(new int(fd), [](int* descriptor) {
        ::close(*descriptor);
        delete descriptor;
    });
    // The download worker is asked with the API key, unlike the storage route with its signed
    // headers.
    const StemRangeReader reader(
        StemRangeReader::transport(session(), endpointURL(Endpoint::downloads), credentials().apiKey), hash);
    reader.download(name, token, checksum, expected, fd, saved, stop);
}

bool StemCloud::canPlay(const QString& path)
{
    try {
        AudioFile file = AudioFile::openForReading(path);
        // Written as a negated comparison so that a NaN rate is refused too. The channel check
        // must precede the buffer, whose size depends on it.
        if (file.channels() < 1 || !(file.sampleRate() > 0) || file.frames() < 1)
            return false;
        constexpr int64_t probeFrames = 1024;
        // The read counts frames, the buffer single samples: stereo needs 1,024 × 2 = 2,048
        // floats.
        std::vector<float> buffer(size_t(probeFrames) * size_t(file.channels()));
        // A header can be sound while the audio behind it cannot be decoded, hence a real read.
        return file.read(buffer.data(), probeFrames) > 0;
    } catch (const std::exception&) {
        return false;
    }
}

void StemCloud::decodeMP3(const QString& source, const QString& wav)
{
    // A missing decoder or a failed launch throws from inside the call and keeps its own error;
    // only an unsuccessful run gets this text.
    if (!decodeToFloatWav(source, wav))
        throw CloudFailure(QStringLiteral("The local decoder could not read the MP3."));
}

bool StemCloud::decodeToFloatWav(const QString& source, const QString& wav)
{
    const std::optional<QString> ffmpeg = MediaConverter::executable();
    if (!ffmpeg)
        throw CloudFailure(QStringLiteral("The bundled audio decoder is missing."));
    // "-xerror" turns a decoding error into a failed exit instead of a damaged WAV, and "0:a:0"
    // passes over cover pictures. The 32-bit float output is what isValidStem() demands of a wv
    // stem. Without "-y" and with "-nostdin", ffmpeg refuses to overwrite, so `wav` must not exist
    // yet.
    ChildProcess decoder(*ffmpeg,
                         {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                          QStringLiteral("-xerror"), QStringLiteral("-i"), source, QStringLiteral("-map"),
                          QStringLiteral("0:a:0"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), wav});
    decoder.start();
    return decoder.waitForExit().succeeded();
}
