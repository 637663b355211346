/*
 * Checks how the newest downloaded yt-dlp is found, how its version names are ordered, and how an
 * update check turns a script's result into a status line. Copies live in a folder below the data
 * directory, and the date in the file name decides between them. A check runs update-ytdlp.sh from
 * the Tools folder in the background, so the tests wait on the event loop until it has finished.
 * The paths are process-wide, which is why the fixture sets them before anything else and clears
 * them afterwards.
 */
#include "download/YTDLPUpdates.h"
#include "download/AudioDownloadModel.h"
#include "platform/AppPaths.h"
#include "support/FakeTools.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace
{

const QString failureText =
    QStringLiteral("Couldn’t check for a yt-dlp update. Check your internet connection and try again.");

// A private data folder (so a private tools folder) and a private Tools folder.
class YTDLPUpdatesTest : public ::testing::Test
{
protected:
    // Both paths must be set before mkpath asks for the Tools folder. The folder for downloaded
    // copies is left uncreated, so a test can start without one; copy() makes it when needed.
    void SetUp() override
    {
        AppPaths::setDataDirectory(root.path() + QStringLiteral("/data"));
        AppPaths::setToolsDirectory(root.path() + QStringLiteral("/Tools"));
        QDir().mkpath(AppPaths::toolsDirectory());
    }
    void TearDown() override
    {
        // The paths point into root, which is deleted along with the fixture, so they mustn't
        // carry over to the next test.
        AppPaths::setDataDirectory({});
        AppPaths::setToolsDirectory({});
    }

    // Puts a file in the folder that installed() searches. With executable false it has plain
    // content and can't be run, which is enough to rule it out whatever its name.
    QString copy(const QString& name, bool executable = true)
    {
        QDir().mkpath(YTDLPUpdates::directory());
        const QString path = YTDLPUpdates::directory() + u'/' + name;
        if (executable)
            fixtures::writeScript(path, "exit 0");
        else
            fixtures::writeBytes(path, "not executable");
        return path;
    }

    QTemporaryDir root;
};

} // namespace

TEST_F(YTDLPUpdatesTest, NewestInstalledCopyIsChosenByItsDate)
{
    EXPECT_FALSE(YTDLPUpdates::installed()) << "no tools folder at all";
    // Without an updated copy, the status says which yt-dlp the downloads use.
    const QString system = root.path() + QStringLiteral("/usr/bin");
    QDir().mkpath(system);
    // Limits the search to a private folder, so a yt-dlp on the machine running the tests can't
    // change the status.
    AudioDownloadModel::setInstallFolders({system});
    EXPECT_EQ(YTDLPUpdates::installedStatus(),
              QStringLiteral("No yt-dlp found. Install the yt-dlp package, or check for an update."));
    fixtures::writeScript(system + QStringLiteral("/yt-dlp"), "exit 0");
    EXPECT_EQ(YTDLPUpdates::installedStatus(),
              QStringLiteral("Using the system’s yt-dlp (%1/yt-dlp).").arg(system));
    // Both copies exist now, and the one in the Tools folder wins over the system's.
    fixtures::writeScript(AppPaths::toolsDirectory() + QStringLiteral("/yt-dlp"), "exit 0");
    EXPECT_EQ(YTDLPUpdates::installedStatus(), QStringLiteral("Using the yt-dlp that came with the app."));
    AudioDownloadModel::setInstallFolders({});
    EXPECT_EQ(YTDLPUpdates::directory(), root.path() + QStringLiteral("/data/YouTubeTools"));

    // Never chosen, however new they look.
    copy(QStringLiteral("yt-dlp"));
    // Each entry breaks one rule: a one-digit month, a suffix that isn't a number, a file that
    // can't be run, a wrong prefix, a directory, and a symbolic link even though its target can be
    // run. Their 2099 dates would beat every copy added below, so accepting one by mistake would
    // also upset the later steps.
    copy(QStringLiteral("yt-dlp-2099.1.01"));
    copy(QStringLiteral("yt-dlp-2099.01.01.x"));
    copy(QStringLiteral("yt-dlp-2099.01.01"), false);
    copy(QStringLiteral("ytdlp-2099.01.01"));
    QDir().mkpath(YTDLPUpdates::directory() + QStringLiteral("/yt-dlp-2099.02.02"));
    const QString target = copy(QStringLiteral("real-target"));
    QFile::link(target, YTDLPUpdates::directory() + QStringLiteral("/yt-dlp-2099.03.03"));
    EXPECT_FALSE(YTDLPUpdates::installed());

    struct Step {
        const char* added;
        const char* chosen;
    };
    // Copies pile up from step to step, so each result is the newest of all added so far. An older
    // date changes nothing, and a trailing number beats the same date without one. The last step
    // adds .9 after .10: compared as text 9 would win, compared as numbers 10 stays chosen.
    const Step steps[] = {
        {"yt-dlp-2024.03.10", "yt-dlp-2024.03.10"},       {"yt-dlp-2023.12.30", "yt-dlp-2024.03.10"},
        {"yt-dlp-2024.04.01", "yt-dlp-2024.04.01"},       {"yt-dlp-2024.04.01.2", "yt-dlp-2024.04.01.2"},
        {"yt-dlp-2024.04.01.10", "yt-dlp-2024.04.01.10"}, {"yt-dlp-2024.04.01.9", "yt-dlp-2024.04.01.10"},
    };
    for (const Step& step : steps) {
        copy(QString::fromUtf8(step.added));
        EXPECT_EQ(YTDLPUpdates::installed(),
                  YTDLPUpdates::directory() + u'/' + QString::fromUtf8(step.chosen))
            << step.added;
    }
    EXPECT_EQ(YTDLPUpdates::installedStatus(), QStringLiteral("yt-dlp 2024.04.01.10 installed."));
    // A new object shows the installed copy at once, before any check has run.
    EXPECT_EQ(YTDLPUpdates(nullptr).status(), QStringLiteral("yt-dlp 2024.04.01.10 installed."));
}

TEST(YTDLPUpdatesRules, NumericComparisonOrdersDigitRunsByValue)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Runs of digits compare by value, so "a007" equals "a7" and 9 comes before 10. A name that is
    // the start of a longer one sorts first, and an earlier difference settles the order: "b1"
    // follows "a2" although 1 is less than 2.
    const Case cases[] = {
        {"yt-dlp-2024.04.01", "yt-dlp-2024.04.01", 0},
        {"yt-dlp-2024.04.01", "yt-dlp-2024.04.01.1", -1},
        {"yt-dlp-2024.04.01.2", "yt-dlp-2024.04.01.10", -1},
        {"yt-dlp-2025.01.01", "yt-dlp-2024.12.31", 1},
        {"a007", "a7", 0},
        {"a9", "a10", -1},
        {"b1", "a2", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(YTDLPUpdates::compareNumerically(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.order)
            << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign exactly, since the results are -1, 0 and 1
        // rather than any negative or positive number.
        EXPECT_EQ(YTDLPUpdates::compareNumerically(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.order);
    }
}

TEST(YTDLPUpdatesRules, ScriptOutputBecomesTheStatus)
{
    struct Case {
        bool clean;
        QByteArray output;
        QString status;
    };
    // Output counts only after a clean run and is trimmed. No output at all is a failure, while
    // output of blanks alone gives an empty status. The byte 0xff is never valid UTF-8, so that
    // output is refused whole.
    const Case cases[] = {
        {true, " yt-dlp 2024.04.01 installed.\n", QStringLiteral("yt-dlp 2024.04.01 installed.")},
        {true, "", failureText},
        {true, " \n\t", QString()},
        {true, "bad \xff", failureText},
        {false, "yt-dlp 2024.04.01 installed.", failureText},
    };
    for (const Case& c : cases)
        EXPECT_EQ(YTDLPUpdates::statusFromScript(c.clean, c.output), c.status) << c.output.toStdString();
}

TEST_F(YTDLPUpdatesTest, CheckRunsTheScriptOnceAndShowsItsLine)
{
    YTDLPUpdates updates;
    // There is no script in the Tools folder yet, so this check ends without running one.
    updates.checkNow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updates.checking(); }, 10000));
    EXPECT_EQ(updates.status(), QStringLiteral("yt-dlp update check unavailable."));

    const QString record = root.path() + QStringLiteral("/arguments");
    const QString release = root.path() + QStringLiteral("/release");
    // The script appends its arguments to a record, one per line in brackets, then waits for the
    // release file, which holds the check open for as long as the test needs. It also writes to
    // stderr and pads its line with blanks, to show that neither reaches the status.
    fixtures::writeScript(AppPaths::toolsDirectory() + QStringLiteral("/update-ytdlp.sh"),
                          "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" + record.toUtf8() +
                              "'\nwhile [ ! -e '" + release.toUtf8() +
                              "' ]; do sleep 0.02; done\necho 'to stderr' >&2\necho '  all fine  '");
    const QString installedCopy = copy(QStringLiteral("yt-dlp-2024.01.01"));
    // Created after the first check, so it counts the changes of the next one alone.
    QSignalSpy statusChanges(&updates, &YTDLPUpdates::statusChanged);
    updates.checkNow();
    EXPECT_TRUE(updates.checking());
    EXPECT_EQ(updates.status(), QStringLiteral("Checking for a yt-dlp update…"));
    updates.checkNow(); // ignored while the first runs
    // The record shows that the script has started; only then is it let go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(record); }, 10000));
    fixtures::writeBytes(release, "go");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updates.checking(); }, 10000));
    EXPECT_EQ(updates.status(), QStringLiteral("all fine"));
    // One change to the checking text and one to the result; the ignored call adds none.
    EXPECT_EQ(statusChanges.count(), 2);
    // The script gets the folder for copies and then the newest installed copy. As the record is
    // appended to, a second run would have left more lines.
    EXPECT_EQ(fixtures::readBytes(record),
              "[" + YTDLPUpdates::directory().toUtf8() + "]\n[" + installedCopy.toUtf8() + "]\n");

    // The exit code 3 outweighs the output, so "partial" is never shown.
    fixtures::writeScript(AppPaths::toolsDirectory() + QStringLiteral("/update-ytdlp.sh"),
                          "echo partial; exit 3");
    updates.checkNow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updates.checking(); }, 10000));
    EXPECT_EQ(updates.status(), failureText);
}
