/*
 * Checks moveWithoutReplacing on real files, with the rename and link calls passed in so that a
 * test can choose which of them fail. This forces each way of moving in turn: no-replace rename,
 * hard link, exclusive copy. The result is 0 or an errno value.
 */
#include "platform/MoveWithoutReplacing.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Fails the way a system call does, with -1 and the reason in errno, and touches no file.
PathCall failingWith(int error)
{
    return [error](const char*, const char*) {
        errno = error;
        return -1;
    };
}

int systemRename(const char* from, const char* to)
{
    // With RENAME_NOREPLACE the kernel itself refuses an existing target with EEXIST; a plain
    // rename would overwrite it.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int systemLink(const char* from, const char* to)
{
    // Also fails with EEXIST on an existing target, but leaves the old name in place, so the move
    // still has to remove it.
    return ::link(from, to);
}

} // namespace

// Whatever the file system supports, the file arrives whole and an existing target
// is never replaced.
TEST(MoveWithoutReplacing, MovesOrRefusesButNeverReplaces)
{
    struct Case {
        const char* road;
        PathCall rename;
        PathCall link;
    };
    const Case cases[] = {
        {"no-replace rename", systemRename, systemLink},
        {"rename refused (EINVAL): hard link", failingWith(EINVAL), systemLink},
        {"rename unknown (ENOSYS): hard link", failingWith(ENOSYS), systemLink},
        {"no hard links either: exclusive copy", failingWith(EINVAL), failingWith(EPERM)},
    };
    // The distinct ending makes a copy that lost its last bytes fail the comparison.
    const QByteArray song = QByteArray(200'000, 's') + "end";
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString from = dir.filePath(".transfer-1.wav");
        const QString to = dir.filePath("Vocals.wav");
        fixtures::writeBytes(from, song);
        EXPECT_EQ(moveWithoutReplacing(from, to, c.rename, c.link), 0) << c.road;
        EXPECT_EQ(fixtures::readBytes(to), song) << c.road;
        EXPECT_FALSE(QFile::exists(from)) << c.road;

        // Different content under the old name shows which file survived the refused move.
        fixtures::writeBytes(from, "newer");
        EXPECT_EQ(moveWithoutReplacing(from, to, c.rename, c.link), EEXIST) << c.road;
        EXPECT_EQ(fixtures::readBytes(to), song) << c.road;
        EXPECT_EQ(fixtures::readBytes(from), "newer") << c.road;
        // Hidden files count too: the source begins with a dot, and a leftover working file would
        // make three.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << c.road;
    }

    // Any other refusal of the rename is the answer.
    QTemporaryDir dir;
    fixtures::writeBytes(dir.filePath("a"), "a");
    // The link would work here, so falling back to it would return 0 and create b.
    EXPECT_EQ(moveWithoutReplacing(dir.filePath("a"), dir.filePath("b"), failingWith(EACCES), systemLink),
              EACCES);
    EXPECT_FALSE(QFile::exists(dir.filePath("b")));
    EXPECT_EQ(moveWithoutReplacing(dir.filePath("a"), dir.filePath("b")), 0);
    EXPECT_EQ(fixtures::readBytes(dir.filePath("b")), "a");
}
