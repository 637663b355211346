/*
 * Verifies stem files against a known size and checksum, fetches and installs them, exports files
 * to a chosen place and prepares playable copies. obtain takes a lock file per target, accepts a
 * good target at once, and otherwise tries the routes in turn, with verify running install while
 * the part is still locked. New content is written under another name and then renamed, so a
 * half-written file does not appear under the final one. Among verification errors, wrong bytes
 * lead on to a download or another route, while an unavailable file ends the call.
 */
#include "separation/StemFile.h"
#include "platform/AudioFile.h"
#include "platform/ChosenFile.h"
#include "platform/RemoveOnExit.h"
#include "platform/Sha256.h"
#include "platform/TemporaryClaim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Owns one descriptor; closing it also drops any flock taken through it.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd); // a failed close changes nothing for the caller
    }
    // A copy would close the same descriptor number twice, and by then the number might belong to
    // another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

QString lastComponent(const QString& path)
{
    // Cleaning first drops a trailing slash: "/a/b/" gives "b", where QFileInfo alone would give
    // an empty name.
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

QString folderOf(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The text after the last dot of the file name; none for a leading dot only.
QString pathExtension(const QString& path)
{
    const QString name = lastComponent(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" gives "gz"; ".hidden" has its dot at index 0 and gives nothing.
    return dot > 0 ? name.mid(dot + 1) : QString();
}

// The absolute, cleaned path with every symbolic link resolved in the part of it that
// exists; the rest (a file still to be created, say) is appended unchanged.
QString resolvedPath(const QString& path)
{
    // Walks up from the full path until a part of it exists. With /link pointing to /data and no
    // new.mp3 there, "/link/new.mp3" does not resolve, so "new.mp3" is set aside; "/link" then
    // resolves and the result is "/data/new.mp3".
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString existing = clean;
    QStringList missing;
    for (;;) {
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            missing.prepend(canonical);
            return QDir::cleanPath(missing.join(QLatin1Char('/')));
        }
        if (existing == QLatin1String("/"))
            return clean;
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
}

void sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds duration)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so only the full duration or a stop request ends the wait; a
    // spurious wake-up goes back to sleep. The local mutex guards no data and is there because the
    // wait needs a lock.
    wake.wait_for(lock, stop, duration, [] { return false; });
    if (stop.stop_requested())
        throw AppError::cancelled();
}

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw AppError::cancelled();
}

QString cannotLock(int errorNumber)
{
    return QStringLiteral("Cannot lock the stem folder (%1).").arg(errorNumber);
}

QString describe(const std::exception& error)
{
    if (const auto* appError = dynamic_cast<const AppError*>(&error))
        return appError->message();
    return QString::fromLocal8Bit(error.what());
}

constexpr auto lockPollInterval = std::chrono::milliseconds(250);

// A header-only WAV file is 44 bytes, so anything this small holds no audio.
constexpr int64_t minimumStemBytes = 45;

} // namespace

StemFile::StemFile(int64_t expectedBytes, QString sha256, Digest digest)
    : expectedBytes(expectedBytes), checksum(std::move(sha256)), digest(std::move(digest))
{
}

QString StemFile::sha256Digest(int fileDescriptor)
{
    return Sha256::hexOfRemaining(fileDescriptor);
}

void StemFile::verify(const QString& path, const Action& then) const
{
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
    // from hanging the call before its type can be checked.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw StemFileError::unavailable(
            QStringLiteral("Cannot open %1 for verification (%2).").arg(lastComponent(path)).arg(errno));
    }
    const Descriptor handle(fd);

    struct stat info {
    };
    // Asking the descriptor rather than the path means the file examined here is the same one that
    // is locked and read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw StemFileError::unavailable(QStringLiteral("The stem is not a readable regular file."));

    // A transfer writing this file holds it exclusively; checking half a file would
    // only report a wrong size.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        throw StemFileError::unavailable(QStringLiteral("Another transfer is writing this stem."));

    // The size is compared first because it is cheap; a short file is rejected without being
    // hashed.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0)
        throw AppError::posix(errno);
    if (size != expectedBytes)
        throw StemFileError::size(size, expectedBytes);

    // Measuring the size left the offset at the end. Without this rewind the digest would read no
    // bytes.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw AppError::posix(errno);
    // The comparison is case-sensitive, so the checksum given to the constructor must use the same
    // letter case as the digest function.
    if (digest(fd) != checksum)
        throw StemFileError::checksum();

    // The descriptor is still open here, so the shared lock holds while the callback acts on the
    // checked file.
    if (then)
        then();
}

void StemFile::exportTo(const QString& destination, const QStringList& protecting, const Writer& write)
{
    const QString resolvedDestination = resolvedPath(destination);
    struct stat destinationInfo {
    };
    const bool destinationExists = ::stat(native(resolvedDestination).constData(), &destinationInfo) == 0;

    for (const QString& loaded : protecting) {
        bool same = false;
        struct stat loadedInfo {
        };
        // Device and inode together identify a file, so a hard link to a loaded stem is caught
        // under its other name. The path comparison below covers files that cannot be examined,
        // such as a loaded stem that is currently missing.
        if (destinationExists && ::stat(native(loaded).constData(), &loadedInfo) == 0)
            same = loadedInfo.st_dev == destinationInfo.st_dev && loadedInfo.st_ino == destinationInfo.st_ino;
        if (!same)
            same = resolvedPath(loaded) == resolvedDestination;
        if (same) {
            throw StemFileError::unavailable(
                QStringLiteral("Choose a different name or folder to keep the loaded stem intact."));
        }
    }

    ChosenFile::checkReplaceable(destination);

    // The temporary file sits in the destination's folder so that the final rename stays on one
    // file system. It keeps the extension, so a writer that picks its format by name sees the same
    // one.
    QString temporary = folderOf(destination) + QStringLiteral("/.Gorvane-export-") + newUuid();
    const QString extension = pathExtension(destination);
    if (!extension.isEmpty())
        temporary += QLatin1Char('.') + extension;
    TemporaryClaim claim(temporary);
    // Declared after the claim and therefore destroyed before it: the cleanup runs while the claim
    // still exists.
    const RemoveOnExit cleanup(temporary);

    try {
        write(temporary);
        // Found by its name at the next start if the claim could keep no note.
        claim.lockClaimedFile();
        // Checked again: the file may have been made read-only while the export ran.
        ChosenFile::checkReplaceable(destination);
    } catch (const StemFileError&) {
        // StemFileError is itself an AppError, so it needs its own handler first to pass through
        // unchanged.
        throw;
    } catch (const AppError& error) {
        throw ChosenFile::aboutChosenFile(error, {temporary}, destination);
    }
    // Replaces an existing destination in one step. If the destination is a symbolic link, the
    // link itself is replaced and not the file it points to.
    if (::rename(native(temporary).constData(), native(destination).constData()) != 0)
        throw AppError::posix(errno);
}

void StemFile::obtain(const QString& part, const QString& target, const QStringList& routes,
                      const Action& waitingForLock, const Action& checking, const Fetch& fetch,
                      std::stop_token stop) const
{
    const QString lockPath =
        folderOf(target) + QStringLiteral("/.") + lastComponent(target) + QStringLiteral(".lock");
    // The lock file is left in place afterwards. Deleting it could let one caller lock the old
    // file while another locks a newly created one of the same name.
    const int lockFd =
        ::open(native(lockPath).constData(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0)
        throw StemFileError::unavailable(cannotLock(errno));
    const Descriptor lock(lockFd);

    bool announced = false;
    // The lock is polled instead of waited for in the kernel, so a stop request is noticed between
    // attempts. An interrupted call counts as a busy lock.
    while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR)
            throw StemFileError::unavailable(cannotLock(error));
        if (!announced) {
            announced = true;
            if (waitingForLock)
                waitingForLock();
        }
        sleepUnlessStopped(stop, lockPollInterval);
    }

    // Checked only once the lock is held: another transfer may have installed the file during the
    // wait, and then nothing is fetched.
    if (QFileInfo::exists(target)) {
        if (checking)
            checking();
        try {
            verify(target);
            return;
        } catch (const StemFileError& error) {
            if (!error.wrongBytes())
                throw;
            // A wrong target stays until a verified part replaces it.
        }
    }

    QStringList remaining = routes;
    QStringList failures;
    bool retried = false;
    while (!remaining.isEmpty()) {
        throwIfStopped(stop);
        const QString route = remaining.takeFirst();
        // Measured before the fetch, since afterwards the part holds bytes whether or not it was
        // resumed.
        const bool resumed = currentSize(part).value_or(0) > 0;

        try {
            fetch(route);
        } catch (const std::exception& error) {
            // A fetch that broke off because of the stop request ends the call as cancelled,
            // instead of being noted as a failed route. After other failures the part file stays,
            // so the next route may resume it.
            throwIfStopped(stop);
            failures.append(route + QStringLiteral(": ") + describe(error));
            continue;
        }

        if (checking)
            checking();
        try {
            // install runs inside verify, under the part's lock. It handles a wrong target itself,
            // so a wrong-bytes error caught below concerns the part.
            verify(part, [&] { install(part, target); });
            return;
        } catch (const StemFileError& error) {
            if (!error.wrongBytes())
                throw;
            failures.append(route + QStringLiteral(": ") + error.message());
        }

        // Removing the bad part makes the next route start from nothing.
        if (::unlink(native(part).constData()) != 0)
            throw AppError::posix(errno);
        // A resumed download may have kept bad bytes from an earlier attempt: try its
        // route once more from the beginning, once per call.
        if (remaining.isEmpty() && resumed && !retried) {
            // With one route and 500 bytes left from earlier, a bad result fetches that route
            // again from zero. With two routes, a bad resumed first is followed by the second from
            // zero, and the first is not repeated.
            remaining.append(route);
            retried = true;
        }
    }
    throw StemFileError::unavailable(failures.join(QLatin1Char(' ')));
}

void StemFile::install(const QString& part, const QString& target) const
{
    if (!QFileInfo::exists(target)) {
        // QFile::rename refuses to overwrite, so a target that appeared since the check above is
        // reported as an error and not replaced.
        QFile file(part);
        if (!file.rename(target))
            throw AppError(file.errorString());
        return;
    }

    try {
        verify(target);
    } catch (const StemFileError& error) {
        if (!error.wrongBytes())
            throw;
        // "song.mp3" is kept as "song-previous-<UUID>.mp3". It is copied, not moved, so the target
        // name stays occupied until the rename below swaps in the verified part.
        const QString backup = folderOf(target) + QLatin1Char('/') + QFileInfo(target).completeBaseName() +
                               QStringLiteral("-previous-") + newUuid() + QStringLiteral(".mp3");
        QFile wrong(target);
        if (!wrong.copy(backup))
            throw AppError(wrong.errorString());
        if (::rename(native(part).constData(), native(target).constData()) != 0) {
            throw StemFileError::unavailable(
                QStringLiteral("The verified replacement could not be installed (%1).").arg(errno));
        }
        return;
    }

    // The target is good after all; the fresh copy is surplus.
    QFile surplus(part);
    if (!surplus.remove())
        throw AppError(surplus.errorString());
}

QString StemFile::playableURL(const QString& stem, const QString& digest,
                              const std::function<bool(const QString&)>& canRead,
                              const std::function<void(const QString& source, const QString& wav)>& decode)
{
    if (canRead(stem))
        return stem;

    const QString folder = folderOf(stem);
    // The digest is part of the name, so a stem with different contents gets its own cached copy.
    const QString cached = folder + QStringLiteral("/.playback-") + digest + QStringLiteral(".wav");
    const bool digestNamesAFile = !digest.isEmpty() && !digest.contains(QLatin1Char('/'));
    if (digestNamesAFile && canRead(cached))
        return cached;

    const QString temporary = folder + QStringLiteral("/.playback-") + newUuid() + QStringLiteral(".wav");
    const TemporaryClaim claim(temporary);
    const RemoveOnExit cleanup(temporary);
    try {
        // The digest comes from the transfer's manifest; it must not lead the cache
        // out of the stem's folder.
        if (!digestNamesAFile)
            throw AppError(QStringLiteral("The checksum text is not a valid file name."));
        decode(stem, temporary);
        // The result is tested before it gets the cache name, so unreadable decoder output is
        // dropped with the temporary file.
        if (!canRead(temporary))
            throw AppError(QStringLiteral("The local decoder produced unreadable audio."));

        if (QFileInfo::exists(cached)) {
            // A cached file that has become readable meanwhile is kept and the new one discarded.
            // An unreadable one needs the POSIX rename, which overwrites where QFile::rename would
            // refuse.
            if (!canRead(cached) && ::rename(native(temporary).constData(), native(cached).constData()) != 0)
                throw AppError::posix(errno);
        } else {
            QFile decoded(temporary);
            // Another caller may have installed its copy between the check and the move.
            if (!decoded.rename(cached) && !canRead(cached))
                throw AppError(decoded.errorString());
        }
        return cached;
    } catch (const std::exception& error) {
        throw StemFileError::unavailable(lastComponent(stem) +
                                         QStringLiteral(" was downloaded and its checksum matched. "
                                                        "Playback preparation failed. ") +
                                         describe(error));
    }
}

std::optional<int64_t> StemFile::currentSize(const QString& path)
{
    struct stat info {
    };
    if (::lstat(native(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<int64_t>(info.st_size);
}

bool StemFile::isValidStem(const QString& path, std::optional<int64_t> expected)
{
    struct stat info {
    };
    // lstat: a link is judged as itself, never by what it points at.
    if (::lstat(native(path).constData(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
        return false;
    const int64_t size = info.st_size;
    if (size < minimumStemBytes)
        return false;
    if (expected && size != *expected)
        return false;
    try {
        // Opening the audio comes last, after the cheap checks on type and size have ruled out
        // most unsuitable files.
        return AudioFile::openForReading(path).frames() >= 1;
    } catch (const AppError&) {
        return false;
    }
}
