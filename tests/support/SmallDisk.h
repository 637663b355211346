#pragma once

#include <QString>

namespace fixtures
{

// A tiny file system of its own, mounted on a fresh temporary folder, for tests of
// what a full disk does to a writer. It is a tmpfs, which needs root (CI runs the
// tests as root); elsewhere `mounted()` is false and `whyNot()` says why, for the
// test's skip message. Unmounted and removed when it goes, even while busy.
class SmallDisk
{
public:
    // Mounted in a new folder inside `parent` (the system's temporary folder when empty).
    explicit SmallDisk(qint64 bytes, const QString& parent = {});
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return isMounted; }
    const QString& whyNot() const { return reason; }

    QString path() const { return folder; }
    QString filePath(const QString& name) const { return folder + QLatin1Char('/') + name; }

    // Fills every free byte with the file "filler" (so the next write fails), or,
    // with `leaveBytes`, all but about that many.
    void fill(qint64 leaveBytes = 0);
    // Removes the filler again.
    void freeUp();
    // Mounts it again read-only (true) or writable (false), as a disk the system
    // found errors on is. True when that worked.
    bool setReadOnly(bool on);

private:
    QString folder;
    QString reason;
    bool isMounted = false;
};

} // namespace fixtures
