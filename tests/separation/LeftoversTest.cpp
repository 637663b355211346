// The start-up clean-up: what killed runs left behind goes, what a running copy of
// the program is still writing stays.
#include "separation/Leftovers.h"
#include "platform/AppPaths.h"
#include "platform/TemporaryClaim.h"
#include "support/FakeTools.h"
#include "support/FileFixtures.h"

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

} // namespace
