// The start-up clean-up: what killed runs left behind goes, what a running copy of
// the program is still writing stays.
#include "separation/Leftovers.h"
#include "platform/AppPaths.h"
#include "platform/TemporaryClaim.h"
#include "support/FakeTools.h"
#include "support/FileFixtures.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

const QString stageA = QStringLiteral(".Local-0A0B0C0D-1111-2222-3333-444455556666");
const QString stageB = QStringLiteral(".Local-0A0B0C0D-1111-2222-3333-777788889999");
const QString set = QStringLiteral("Local-0A0B0C0D-1111-2222-3333-444455556666");

TEST(Leftovers, AbandonedWorkGoesAndWorkInProgressStays)
{
    QTemporaryDir data, stems, music;
    AppPaths::setDataDirectory(data.path());
    AppPaths::setStemsDirectory(stems.path());
    const QDir stemsDir(stems.path());
    for (const QString& folder : {stageA, stageB, set, QStringLiteral(".Local-notes")}) {
        stemsDir.mkpath(folder);
        fixtures::writeBytes(stemsDir.filePath(folder + "/Vocals.mp3"), "stem");
    }
    // A staging folder this process is still filling.
    const TemporaryClaim running(stemsDir.filePath(stageB));
    // An export that died with its program, in a folder of the user's choice.
    const QString hidden = music.filePath(".take.wav.a1B2c3.wav");
    {
        fixtures::TestHost app({"claim", data.path(), hidden});
        ASSERT_TRUE(app.ready());
    }

    QStringList removed = Leftovers::removeAbandoned();
    removed.sort();
    QStringList expected{hidden, stemsDir.filePath(stageA)};
    expected.sort();
    EXPECT_EQ(removed, expected);
    EXPECT_FALSE(QFile::exists(hidden));
    QStringList left = stemsDir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left, (QStringList{stageB, ".Local-notes", set}));

    AppPaths::setDataDirectory({});
    AppPaths::setStemsDirectory({});
}

// With the data disk full no claim note can be written: the hidden files of an export
// killed mid-way are then found by their names, and only once no export holds them.
TEST(Leftovers, ExportFilesWithoutANoteAreFoundByTheirNames)
{
    fixtures::SmallDisk disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    QTemporaryDir stems, music;
    AppPaths::setDataDirectory(disk.filePath("data"));
    AppPaths::setStemsDirectory(stems.path());
    disk.fill();
    const QString songExport = music.filePath(".take.wav.a1B2c3.wav");
    // A chosen name of 255 bytes, cut to leave room for the additions.
    const QString cutSongExport = music.filePath("." + QString(243, 'a') + ".Zz09aB.wav");
    const QString stemExport = music.filePath(".Gorvane-export-0A0B0C0D-1111-2222-3333-444455556666.mp3");
    // The user's own hidden files look nothing like them.
    const QStringList users{".take.wav", ".notes.abc123.txt", ".mix.wav.a1B2c3.mp3"};
    for (const QString& name : users)
        fixtures::writeBytes(music.filePath(name), "mine");

    auto app = std::make_unique<fixtures::TestHost>(
        QStringList{"claim", disk.filePath("data"), songExport, cutSongExport, stemExport});
    ASSERT_TRUE(app->ready());
    EXPECT_FALSE(QDir(TemporaryClaim::notesDirectory()).exists() &&
                 !QDir(TemporaryClaim::notesDirectory()).isEmpty())
        << "the claim kept a note after all";
    EXPECT_TRUE(Leftovers::removeAbandoned({music.path()}).isEmpty()) << "the export still runs";

    app->kill();
    QStringList removed = Leftovers::removeAbandoned({music.path()});
    removed.sort();
    QStringList expected{songExport, cutSongExport, stemExport};
    expected.sort();
    EXPECT_EQ(removed, expected);
    QStringList left = QDir(music.path()).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    QStringList mine = users;
    mine.sort();
    EXPECT_EQ(left, mine);

    AppPaths::setDataDirectory({});
    AppPaths::setStemsDirectory({});
}

} // namespace
