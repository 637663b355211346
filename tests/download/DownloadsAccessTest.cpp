/*
 * Checks where songs get saved: in a folder the user picked and the settings keep, in the
 * desktop's own download folder, or nowhere until one is chosen. A request takes a usable folder
 * without a question and otherwise turns to the chooser, whose prepared answers and recorded
 * questions the tests compare. Settings and the home folder outlive a single test, so the fixture
 * resets both before and after.
 */
#include "download/DownloadsAccess.h"
#include "support/FakeFolderChooser.h"

#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

class DownloadsAccessTest : public ::testing::Test
{
protected:
    // Without the desktop's download folder, so the chooser is asked.
    void SetUp() override
    {
        QSettings().remove(DownloadsAccess::settingsKey);
        // This really deletes a folder under the home path, so the process must run with a home of
        // its own.
        QDir(desktopDownloads()).removeRecursively();
    }
    void TearDown() override
    {
        QSettings().remove(DownloadsAccess::settingsKey);
        // Put back because later tests in the same process share this home.
        QDir().mkpath(desktopDownloads());
    }

    static QString desktopDownloads() { return QDir::homePath() + QStringLiteral("/Downloads"); }

    // Creates the folder as well as naming it, since a path that doesn't exist counts as missing.
    QString folder(const QString& relative)
    {
        const QString path = root.path() + u'/' + relative;
        QDir().mkpath(path);
        return path;
    }

    QTemporaryDir root;
    FakeFolderChooser chooser;
};

} // namespace

TEST_F(DownloadsAccessTest, FirstRequestAsksOnceAndRemembersTheFolder)
{
    EXPECT_FALSE(DownloadsAccess::folder());
    const QString downloads = folder(QStringLiteral("anywhere/Downloads"));
    chooser.answers = {downloads};
    EXPECT_EQ(DownloadsAccess::requestFolder(chooser), downloads);
    ASSERT_EQ(chooser.asked.size(), 1);
    EXPECT_EQ(chooser.asked[0].message, QStringLiteral("Choose the Downloads folder to save songs in."));
    EXPECT_EQ(chooser.asked[0].prompt, QStringLiteral("Use This Folder"));
    EXPECT_EQ(chooser.asked[0].directory, QDir::homePath());

    // The stored folder answers this call, so the count of questions below stays at one.
    EXPECT_EQ(DownloadsAccess::requestFolder(chooser), downloads);
    EXPECT_EQ(DownloadsAccess::folder(), downloads);
    EXPECT_EQ(chooser.asked.size(), 1) << "no second question";
    EXPECT_EQ(QSettings().value(DownloadsAccess::settingsKey).toString(), downloads);
}

TEST_F(DownloadsAccessTest, WrongChoicesAndCancelsStoreNothing)
{
    // The name has to match exactly: other letter case, another word and a longer name that starts
    // with "Downloads" are all refused.
    for (const QString& name : {QStringLiteral("downloads"), QStringLiteral("DOWNLOADS"),
                                QStringLiteral("Music"), QStringLiteral("Downloads2")}) {
        chooser.answers = {folder(name)};
        EXPECT_FALSE(DownloadsAccess::requestFolder(chooser)) << name.toStdString();
        EXPECT_FALSE(QSettings().contains(DownloadsAccess::settingsKey));
    }
    chooser.answers = {std::nullopt};
    EXPECT_FALSE(DownloadsAccess::requestFolder(chooser));
    // Four refused names and one cancel make five questions, because none of them left a stored
    // folder behind.
    EXPECT_EQ(chooser.asked.size(), 5) << "asked again every time";
}

TEST_F(DownloadsAccessTest, DesktopDownloadFolderIsAcceptedUnderALocalisedName)
{
    const QString localised = folder(QStringLiteral("Téléchargements"));
    // The desktop names its folders in user-dirs.dirs (this test process has a home of
    // its own).
    const QString userDirs = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                             QStringLiteral("/user-dirs.dirs");
    QDir().mkpath(QFileInfo(userDirs).path());
    fixtures::writeBytes(userDirs, "XDG_DOWNLOAD_DIR=\"" + localised.toUtf8() + "\"\n");
    // The rest means nothing unless Qt has picked up the file just written, so the test stops here
    // if it hasn't.
    ASSERT_EQ(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation), localised);
    EXPECT_TRUE(DownloadsAccess::isAcceptable(localised));
    EXPECT_FALSE(DownloadsAccess::isAcceptable(folder(QStringLiteral("Musique"))));

    // While it exists it takes the songs without a question; gone, the user is asked.
    EXPECT_EQ(DownloadsAccess::requestFolder(chooser), localised);
    EXPECT_TRUE(chooser.asked.isEmpty());
    EXPECT_FALSE(QSettings().contains(DownloadsAccess::settingsKey)) << "followed, not remembered";
    QDir(localised).removeRecursively();
    chooser.answers = {std::nullopt};
    EXPECT_FALSE(DownloadsAccess::requestFolder(chooser));
    EXPECT_EQ(chooser.asked.size(), 1);
    // Left in place, this would keep naming a download folder for later tests in the same process.
    QFile::remove(userDirs);
}

TEST_F(DownloadsAccessTest, StaleFolderCountsAsMissingAndIsReplacedByTheNextChoice)
{
    const QString gone = folder(QStringLiteral("old/Downloads"));
    QSettings().setValue(DownloadsAccess::settingsKey, gone);
    // Created and then deleted, so the stored path has an acceptable name and fails only because
    // the folder is gone.
    QDir(gone).removeRecursively();
    EXPECT_FALSE(DownloadsAccess::folder());

    chooser.answers = {std::nullopt};
    EXPECT_FALSE(DownloadsAccess::requestFolder(chooser));
    EXPECT_EQ(QSettings().value(DownloadsAccess::settingsKey).toString(), gone)
        << "a cancel keeps what was stored";

    const QString fresh = folder(QStringLiteral("new/Downloads"));
    chooser.answers = {fresh};
    EXPECT_EQ(DownloadsAccess::requestFolder(chooser), fresh);
    EXPECT_EQ(QSettings().value(DownloadsAccess::settingsKey).toString(), fresh);
}
