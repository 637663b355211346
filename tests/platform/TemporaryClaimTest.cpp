// Working files claimed while they are written: removed at the next start when
// their owner died, left alone while it lives.
#include "platform/TemporaryClaim.h"
#include "platform/AppPaths.h"
#include "support/FakeTools.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

class TemporaryClaims : public ::testing::Test
{
protected:
    void SetUp() override { AppPaths::setDataDirectory(data.path()); }
    void TearDown() override { AppPaths::setDataDirectory({}); }

    QStringList notes() const
    {
        return QDir(TemporaryClaim::notesDirectory()).entryList(QDir::Files | QDir::Hidden);
    }

    QTemporaryDir data, work;
};

TEST_F(TemporaryClaims, WhatALiveOwnerClaimsIsLeftAlone)
{
    const QString file = work.filePath(".take.wav.a1B2c3.wav");
    {
        const TemporaryClaim claim(file);
        fixtures::writeBytes(file, "half a file");
        EXPECT_EQ(notes().size(), 1);
        EXPECT_EQ(TemporaryClaim::claimedPaths(), QStringList{file});
        EXPECT_TRUE(TemporaryClaim::removeAbandoned().isEmpty());
        EXPECT_TRUE(QFile::exists(file));
    }
    // Ending a claim drops its note and never touches the path.
    EXPECT_TRUE(notes().isEmpty());
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_TRUE(TemporaryClaim::removeAbandoned().isEmpty());
    EXPECT_TRUE(QFile::exists(file));
}

TEST_F(TemporaryClaims, WhatADeadOwnerClaimedIsRemovedAtTheNextStart)
{
    const QString file = work.filePath(".Gorvane-export-1.mp3");
    const QString folder = work.filePath(".Local-1");
    const QString outside = work.filePath("kept");
    QDir().mkpath(outside);
    // A link inside a claimed folder goes; what it points to stays.
    fixtures::TestHost app({"claim", data.path(), file, folder + "/"});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(QFile::link(outside, folder + "/link"));
    EXPECT_TRUE(TemporaryClaim::removeAbandoned().isEmpty()) << "the owner still runs";
    EXPECT_TRUE(QFile::exists(file));

    app.kill();
    QStringList removed = TemporaryClaim::removeAbandoned();
    removed.sort();
    EXPECT_EQ(removed, (QStringList{file, folder}));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_TRUE(QFileInfo(outside).isDir());
    EXPECT_TRUE(notes().isEmpty());
}

TEST_F(TemporaryClaims, AClaimThatCannotBeNotedCostsNothingButTheCleanUp)
{
    // The data folder's place is taken by a file: no note can be written.
    const QString blocked = work.filePath("data");
    fixtures::writeBytes(blocked, "not a folder");
    AppPaths::setDataDirectory(blocked);
    const QString file = work.filePath(".take.wav.a1B2c3.wav");
    {
        const TemporaryClaim claim(file);
        fixtures::writeBytes(file, "half a file");
    }
    EXPECT_TRUE(TemporaryClaim::removeAbandoned().isEmpty());
    EXPECT_TRUE(QFile::exists(file));
}

} // namespace
