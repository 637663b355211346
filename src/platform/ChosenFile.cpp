/*
 * Guards a destination against replacement, copies a file through to the disk, and rewords errors
 * so that they name the chosen file. The three functions share no state and can be used
 * separately. The first two report failure by throwing AppError, with errno turned into the reason
 * where a system call supplies one; the last takes such an error and returns a reworded one.
 * Descriptors are held by an owning class, so each throw closes them.
 */
#include "platform/ChosenFile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// 1 << 20 is 1048576 bytes, too much for a stack buffer, so copy() keeps its block in a vector.
constexpr size_t copyBlockBytes = 1 << 20;

QString fileName(const QString& path)
{
    return QFileInfo(path).fileName();
}

// The error number is passed by value, so nothing done while building the message can overwrite
// it.
[[noreturn]] void throwNotSaved(const QString& path, int errorNumber)
{
    throw AppError::file(AppError::FileError::fileWriteUnknown,
                         QStringLiteral("The file “%1” couldn’t be saved. %2.")
                             .arg(fileName(path), QString::fromLocal8Bit(std::strerror(errorNumber))));
}

// Owns one descriptor, with a negative number meaning none. Copying is disabled because two owners
// would close the same number twice, and by then it might belong to another file.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    // Closes now and reports the result: on some file systems a full disk shows only here.
    int release()
    {
        const int result = ::close(fd);
        // Cleared even when close() failed: Linux has freed the number by then, and the destructor
        // must not close it again.
        fd = -1;
        return result;
    }

private:
    int fd;
};

} // namespace

namespace ChosenFile
{

void checkReplaceable(const QString& destination)
{
    const QByteArray path = QFile::encodeName(destination);
    struct stat info {
    };
    // A path that stat() cannot reach passes, and so does anything but a regular file. A symbolic
    // link is judged by its target.
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return;
    // The mode bits count even for an account that may write anything: the user marked
    // the file read-only and would not expect an export to replace it.
    const bool anyWriteBit = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    // Mode 0444 fails the first test. Mode 0644 on another user's file passes it and is caught by
    // access().
    if (!anyWriteBit || ::access(path.constData(), W_OK) != 0)
        throw AppError::file(
            AppError::FileError::fileWriteUnknown,
            QStringLiteral("The file “%1” is read-only. Choose another name, or make the file "
                           "writable first.")
                .arg(fileName(destination)));
}

void copy(const QString& from, const QString& to)
{
    const Descriptor source(::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        throw AppError::file(AppError::FileError::fileReadUnknown,
                             QStringLiteral("The file “%1” couldn’t be opened.").arg(fileName(from)));
    // Opened after the source, so an unreadable source leaves an existing target untouched. From
    // here on its old content is gone, and a later throw leaves the partial copy in place.
    Descriptor target(
        ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (target.get() < 0)
        throwNotSaved(to, errno);

    std::vector<char> block(copyBlockBytes);
    for (;;) {
        const ssize_t got = ::read(source.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw AppError::file(AppError::FileError::fileReadUnknown,
                                 QStringLiteral("The file “%1” couldn’t be read. %2.")
                                     .arg(fileName(from), QString::fromLocal8Bit(std::strerror(errno))));
        if (got == 0)
            break;
        const char* data = block.data();
        ssize_t left = got;
        // write() may take less than it was given: with 1000 bytes read and 600 written, the next
        // round starts 600 bytes in with 400 left.
        while (left > 0) {
            const ssize_t wrote = ::write(target.get(), data, size_t(left));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0)
                throwNotSaved(to, errno);
            data += wrote;
            left -= wrote;
        }
    }
    // Delayed write errors surface here, while they can still be reported.
    if (::fsync(target.get()) != 0)
        throwNotSaved(to, errno);
    if (target.release() != 0)
        throwNotSaved(to, errno);
}

AppError aboutChosenFile(const AppError& error, const QStringList& workingPaths, const QString& destination)
{
    QString text = error.message();
    const QString chosen = fileName(destination);
    // Whole paths first: a path's last part is also a file name. An empty pattern
    // would put the chosen name between every two characters.
    for (const QString& path : workingPaths) {
        if (!path.isEmpty())
            text.replace(path, chosen);
    }
    for (const QString& path : workingPaths) {
        if (!fileName(path).isEmpty())
            text.replace(fileName(path), chosen);
    }
    // Only the text changes; domain and code are carried over, so callers can still tell errors
    // apart by them.
    return AppError(text, error.domain(), error.code());
}

} // namespace ChosenFile
