#include "platform/TemporaryClaim.h"

#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const QString noteSuffix = QStringLiteral(".claim");
constexpr qint64 longestNote = 8192;

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t wrote = ::write(fd, data, size_t(left));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        left -= wrote;
    }
    return true;
}

// An abandoned note, opened and locked so that no other start takes it meanwhile.
struct OpenNote {
    QString note;
    QString path;
    int fd = -1;
};

// Walks the notes; `abandoned` gets those no live process holds (locked by this
// call, to be closed by the caller), `alive` the paths of the others.
void readNotes(std::vector<OpenNote>* abandoned, QStringList* alive)
{
    const QDir folder(TemporaryClaim::notesDirectory());
    for (const QString& name :
         folder.entryList({QStringLiteral("*") + noteSuffix}, QDir::Files | QDir::Hidden)) {
        const QString note = folder.filePath(name);
        const int fd = ::open(native(note).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue; // let go of by its owner since the listing
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        struct stat info {
        };
        // A note unlinked after it was listed belonged to a claim that ended normally.
        if (::fstat(fd, &info) != 0 || info.st_nlink == 0 || info.st_size > longestNote) {
            ::close(fd);
            continue;
        }
        QByteArray bytes(qsizetype(info.st_size), '\0');
        const ssize_t got = ::pread(fd, bytes.data(), size_t(bytes.size()), 0);
        const QString path = got == ssize_t(bytes.size()) ? QFile::decodeName(bytes) : QString();
        if (free && abandoned) {
            abandoned->push_back({note, path, fd});
            continue;
        }
        if (!free && alive && !path.isEmpty())
            alive->append(path);
        ::close(fd);
    }
}

// True when there was something to remove.
bool removePath(const QString& path)
{
    struct stat info {
    };
    if (::lstat(native(path).constData(), &info) != 0)
        return false;
    if (S_ISDIR(info.st_mode))
        QDir(path).removeRecursively(); // removes links inside, never follows them
    else
        ::unlink(native(path).constData());
    return true;
}

} // namespace

TemporaryClaim::TemporaryClaim(const QString& path) : claimed(path)
{
    const QString folder = notesDirectory();
    if (!QDir().mkpath(folder))
        return;
    note = folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + noteSuffix;
    // Close-on-exec: a child holding the descriptor would hold the lock past our death.
    const int fd =
        ::open(native(note).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        note.clear();
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd, native(QFileInfo(path).absoluteFilePath()))) {
        ::unlink(native(note).constData());
        ::close(fd);
        note.clear();
        return;
    }
    descriptor = fd;
}

TemporaryClaim::~TemporaryClaim()
{
    if (fileLock >= 0)
        ::close(fileLock);
    if (descriptor < 0)
        return;
    // Unlinked before the lock goes, so a start that opened the note meanwhile sees
    // it gone and leaves the path alone.
    ::unlink(native(note).constData());
    ::close(descriptor);
}

void TemporaryClaim::lockClaimedFile()
{
    if (fileLock >= 0)
        return;
    const int fd = ::open(native(claimed).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    // Kept whatever the outcome: a lock this process cannot get is held by someone at
    // work on the file, who keeps it from every start's clean-up.
    ::flock(fd, LOCK_EX | LOCK_NB);
    fileLock = fd;
}

bool TemporaryClaim::removeIfUnlocked(const QString& path)
{
    const QByteArray name = native(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened {
    }, named{};
    // The file under that name must be the one locked: not swapped meanwhile.
    const bool removable = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(name.constData(), &named) == 0 &&
                           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
                           ::unlink(name.constData()) == 0;
    ::close(fd);
    return removable;
}

QString TemporaryClaim::notesDirectory()
{
    return QDir(AppPaths::dataDirectory()).filePath(QStringLiteral("Unfinished"));
}

QStringList TemporaryClaim::removeAbandoned()
{
    std::vector<OpenNote> abandoned;
    readNotes(&abandoned, nullptr);
    QStringList removed;
    for (const OpenNote& entry : abandoned) {
        // Only absolute paths are ever written; anything else is not a note of ours.
        if (QDir::isAbsolutePath(entry.path) && QDir::cleanPath(entry.path) != QLatin1String("/") &&
            removePath(entry.path))
            removed.append(entry.path);
        ::unlink(native(entry.note).constData());
        ::close(entry.fd);
    }
    return removed;
}

QStringList TemporaryClaim::claimedPaths()
{
    QStringList alive;
    readNotes(nullptr, &alive);
    return alive;
}
