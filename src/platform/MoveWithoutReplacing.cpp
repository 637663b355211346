/*
 * Moves a file by the first of three methods that the file system supports: a no-replace rename, a
 * hard link, an exclusive copy. Each fails when the target exists. Only an errno meaning "not
 * supported" leads on to the next method; other errors go straight back to the caller. After a
 * link or a copy the old name is removed last, so the content has a name throughout.
 */
#include "platform/MoveWithoutReplacing.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int renameNoReplace(const char* from, const char* to)
{
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int hardLink(const char* from, const char* to)
{
    return ::link(from, to);
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Copies `from` into a new file at `to` made exclusively; 0 or an errno. A partial
// copy is removed.
int copyExclusively(const char* from, const char* to)
{
    // With O_NOFOLLOW a symbolic link at `from` fails with ELOOP instead of having its target
    // copied.
    Descriptor source{::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (source.fd < 0)
        return errno;
    struct stat info {
    };
    if (::fstat(source.fd, &info) != 0)
        return errno;
    // O_EXCL turns an existing name into EEXIST, so the unlink() further down is reached only for
    // a file created here. The source's permission bits are reduced by the umask: 0666 under 022
    // becomes 0644.
    Descriptor target{::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777)};
    if (target.fd < 0)
        return errno;
    char buffer[1 << 16];
    int failure = 0;
    for (;;) {
        const ssize_t got = ::read(source.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && !failure;) {
            const ssize_t step = ::write(target.fd, buffer + done, size_t(got - done));
            if (step < 0 && errno == EINTR)
                continue;
            // A write of zero bytes sets no errno, so EIO stands in; without it the loop would
            // repeat for ever.
            if (step <= 0)
                failure = step < 0 ? errno : EIO;
            else
                done += step;
        }
        if (failure)
            break;
    }
    // Synced before returning success, because the caller then removes the original.
    if (!failure && ::fsync(target.fd) != 0)
        failure = errno;
    // The errno is already held in `failure`, so unlink() cannot disturb the result.
    if (failure)
        ::unlink(to);
    return failure;
}

} // namespace

int moveWithoutReplacing(const QString& from, const QString& to)
{
    return moveWithoutReplacing(from, to, renameNoReplace, hardLink);
}

int moveWithoutReplacing(const QString& from, const QString& to, const PathCall& rename, const PathCall& link)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (rename(source.constData(), target.constData()) == 0)
        return 0;
    // EEXIST returns here, without trying the link.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    if (link(source.constData(), target.constData()) != 0) {
        // Only a file system without hard links earns the copy; EEXIST and the
        // like are answers.
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
            return errno;
        if (const int failure = copyExclusively(source.constData(), target.constData()))
            return failure;
    }
    // The file is at `to` now; a name left behind at `from` is only clutter.
    ::unlink(source.constData());
    return 0;
}
