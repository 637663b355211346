/*
 * Mounts a size-limited tmpfs on a temporary folder of its own, and fills it, frees it or turns it
 * read-only for a test. The constructor makes the folder, then the mount, and records a reason
 * instead of throwing when a step fails. A test therefore asks mounted() before fill(), which
 * would otherwise write to the disk that holds the parent folder. fill() and freeUp() work
 * together through one file name, and the destructor undoes the mount before it removes the
 * folder.
 */
#include "support/SmallDisk.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fixtures
{

SmallDisk::SmallDisk(qint64 bytes, const QString& parent)
{
    // mkdtemp replaces the X's in place, so this has to be a writable buffer; it then holds the
    // real path.
    QByteArray templ = QFile::encodeName((parent.isEmpty() ? QDir::tempPath() : parent) +
                                         QStringLiteral("/qm-small-disk-XXXXXX"));
    if (!::mkdtemp(templ.data())) {
        reason = QStringLiteral("no temporary folder for the small disk");
        return;
    }
    // Set before the checks below, so the destructor removes the folder even when nothing gets
    // mounted.
    folder = QFile::decodeName(templ);
    if (::geteuid() != 0) {
        reason = QStringLiteral("a small disk needs root to mount a tmpfs");
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("tmpfs", templ.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        reason = QStringLiteral("cannot mount a tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    isMounted = true;
}

SmallDisk::~SmallDisk()
{
    // A lazy unmount works while files are still open; it comes first so that the removal finds
    // the plain folder underneath.
    if (isMounted)
        ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    if (!folder.isEmpty())
        QDir(folder).removeRecursively();
}

void SmallDisk::fill(qint64 leaveBytes)
{
    const QByteArray path = QFile::encodeName(filePath(QStringLiteral("filler")));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot make the filler");
    const QByteArray block(4096, 'f');
    for (;;) {
        struct statvfs info {
        };
        if (::fstatvfs(fd, &info) != 0)
            break;
        const qint64 free = qint64(info.f_bavail) * qint64(info.f_frsize);
        if (free <= leaveBytes)
            break;
        // The last block shrinks to fit. With 12288 bytes free, 5000 to leave and 4096-byte pages,
        // it writes 4096 and then 3192; the second still takes a whole page, so 4096 stay free.
        const qint64 size = std::min<qint64>(block.size(), free - leaveBytes);
        if (::write(fd, block.constData(), size_t(size)) <= 0)
            break; // full
    }
    ::close(fd);
}

bool SmallDisk::setReadOnly(bool on)
{
    if (!isMounted)
        return false;
    // A remount replaces the flags, so nosuid and nodev are given again. Turning read-only fails
    // while a file is open for writing.
    return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs",
                   MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0), nullptr) == 0;
}

void SmallDisk::freeUp()
{
    QFile::remove(filePath(QStringLiteral("filler")));
}

} // namespace fixtures
