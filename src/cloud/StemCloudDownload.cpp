/*
 * Fetches one stored stem in a single signed GET and puts it at the target only after its size and
 * audio have been checked. The bytes go to a temporary file beside the target; a packed stem must
 * also match its digest and is then decoded to a second temporary file. Whichever file passed is
 * moved into place, and the leftovers are removed on every exit. An address filter for mirrors, a
 * hash helper and a deletion that swallows its errors complete the client's download side.
 */
#include "cloud/StemCloud.h"

#include "platform/MoveWithoutReplacing.h"
#include "platform/RemoveOnExit.h"
#include "platform/Sha256.h"
#include "separation/CloudFailure.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// "vocals" -> "Vocals".
QString titled(const QString& name)
{
    return name.left(1).toUpper() + name.mid(1).toLower();
}

// Closes a descriptor however the download ends.
struct Descriptor {
    // Negative means nothing was opened, so the destructor leaves it alone when a failed open
    // makes download() throw.
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

int64_t StemCloud::download(const QString& name, const QString& token, const QString& target,
                            std::optional<int64_t> expected, const std::optional<StemAsset>& asset,
                            const std::function<void(int64_t)>& report) const
{
    const QString Name = titled(name);
    const QString extension = asset ? StemAsset::rawValue(asset->format) : QStringLiteral("wav");
    const SignedRequest request =
        signedRequest(QStringLiteral("GET"), token, name + QLatin1Char('.') + extension, Sha256::hex({}));
    // signedRequest() signals an unusable token or name by an empty address; checking here means
    // no file has been created yet.
    if (request.url.isEmpty())
        throw CloudSession::urlError(CloudSession::UrlError::badURL);

    const QString folder = QFileInfo(target).absolutePath();
    // The fresh UUID keeps parallel downloads of the same stem from sharing a temporary file.
    const QString stem = QStringLiteral(".transfer-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString received = QDir(folder).filePath(stem + QLatin1Char('.') + extension);
    const QString decoded = QDir(folder).filePath(stem + QStringLiteral(".decoded.wav"));
    // Declared before the descriptors, so it is destroyed after them: files are closed first, then
    // removed.
    const RemoveOnExit leftovers({received, decoded});

    // Created new: a file (or link) planted under this name is never written through.
    Descriptor file{::open(QFile::encodeName(received).constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        throw AppError::posix(errno);

    CloudSession::Download answer;
    try {
        answer = session().download(networkRequest(request), file.fd, report, stallLimit);
    } catch (const AppError& error) {
        // Only a time-out gets a text of its own; other session errors pass on unchanged.
        if (error.domain() == CloudSession::urlErrorDomain &&
            error.code() == int(CloudSession::UrlError::timedOut))
            throw CloudFailure(Name +
                               QStringLiteral(" download timed out. Use Recover Last Download to retry."));
        throw;
    }
    if (answer.status == 0)
        throw CloudFailure(QStringLiteral("Missing storage response for ") + name + QStringLiteral("."));
    if (answer.status == 404)
        throw StemStorageError();
    // No range was asked for, so even a 206 is refused.
    if (answer.status != 200)
        throw CloudFailure(QStringLiteral("Storage returned HTTP ") + QString::number(answer.status) +
                           QStringLiteral(" for ") + Name + QLatin1Char('.') + extension +
                           QStringLiteral("."));
    // The manifest wins over the caller: with an asset of 900 bytes and an expected 800, 900 is
    // required.
    const int64_t size = asset ? asset->bytes : expected ? *expected : answer.contentLength;
    // Write errors that the system had deferred surface here, before the file is judged.
    if (::fsync(file.fd) != 0)
        throw AppError::posix(errno);
    if (size < 45 || QFileInfo(received).size() != size)
        throw CloudFailure(QStringLiteral("Incomplete download for ") + Name + QStringLiteral("."));

    QString checked = received;
    if (asset && asset->format == StemAsset::Format::wv) {
        // The first descriptor is write-only, and the digest covers what remains from the current
        // position, so a new one starts at byte 0.
        Descriptor reading{
            ::open(QFile::encodeName(received).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (reading.fd < 0)
            throw AppError::posix(errno);
        // A wv asset without a digest fails just like one with a wrong digest.
        if (!asset->sha256 || Sha256::hexOfRemaining(reading.fd) != *asset->sha256)
            throw CloudFailure(QStringLiteral("Checksum failed for ") + Name +
                               QStringLiteral(". Use Recover Last Download."));
        if (!decodeToFloatWav(received, decoded))
            throw CloudFailure(QStringLiteral("Could not restore ") + Name + QStringLiteral(".wav."));
        checked = decoded;
    }
    if (!isValidStem(checked, size, asset))
        throw CloudFailure(QStringLiteral("Audio validation failed for ") + QFileInfo(target).fileName() +
                           QStringLiteral("."));
    // Plain rename() would replace a file that appeared at the target meanwhile.
    if (const int failure = moveWithoutReplacing(checked, target))
        throw AppError::posix(failure);
    // For a wv stem this is the packed size, not that of the WAV now at the target.
    return size;
}

std::optional<QUrl> StemCloud::deliveryURL(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // port() is -1 only when the text names none, so even an explicit 443 is refused.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.port() != -1 ||
        !url.userName().isEmpty() || !url.password().isEmpty())
        return std::nullopt;
    const QString host = url.host().toLower();
    for (const QString& suffix : deliveryHostSuffixes) {
        // The suffixes begin with a dot, so the bare domain, or another domain ending in the same
        // letters, does not match.
        if (host.endsWith(suffix))
            return url;
    }
    return std::nullopt;
}

QString StemCloud::hash(const QByteArray& bytes)
{
    return Sha256::hex(bytes);
}

void StemCloud::remove(const QString& file, const QString& token) const
{
    const SignedRequest request = signedRequest(QStringLiteral("DELETE"), token, file, Sha256::hex({}));
    if (request.url.isEmpty())
        return;
    try {
        session().send(networkRequest(request), "DELETE", {}, false);
    } catch (const std::exception&) {
        // Removing is a courtesy to the store: whatever stays expires with the job.
    }
}
