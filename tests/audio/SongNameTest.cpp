/*
 * Checks how song times are written as text and how a song file is found and opened when its name
 * may carry a copy prefix. The time and prefix rules are plain tables of input and expected text.
 * The file checks run on a fixture that points the app's downloads setting at a temporary folder
 * and keeps a second folder as the place a song was remembered in. That setting is shared by the
 * whole process, so it is changed before each of those tests and replaced afterwards.
 */
#include "audio/SongName.h"
#include "audio/GorvaneTime.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace
{

TEST(GorvaneTime, FormatsMinutesSecondsAndHundredths)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        const char* precise;
        const char* whole;
    };
    // Rounding to hundredths comes before the split into minutes, and the short form drops the
    // hundredths of that result: 59.996 becomes 60.00, so both forms carry to 1:00, while 125.7
    // stays 2:05. The double nearest 1.005 lies just below it and gives .00; 0.125 is exact, and
    // its tie goes up to .13. Negative and non-finite times read as zero.
    const Case cases[] = {
        {0, "0:00.00", "0:00"},      {61.234, "1:01.23", "1:01"},         {59.994, "0:59.99", "0:59"},
        {59.996, "1:00.00", "1:00"}, {125.7, "2:05.70", "2:05"},          {3725.5, "62:05.50", "62:05"},
        {1.005, "0:01.00", "0:01"},  {0.125, "0:00.13", "0:00"},          {-3, "0:00.00", "0:00"},
        {-0.004, "0:00.00", "0:00"}, {std::nan(""), "0:00.00", "0:00"},   {inf, "0:00.00", "0:00"},
        {-inf, "0:00.00", "0:00"},   {600000, "10000:00.00", "10000:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(gorvaneTime(c.seconds), QString::fromLatin1(c.precise));
        EXPECT_EQ(gorvaneTime(c.seconds, false), QString::fromLatin1(c.whole));
    }
    // Far beyond any song, the text is still made without overflow.
    EXPECT_FALSE(gorvaneTime(1e300).isEmpty());
}

const QString prefix = QStringLiteral("0123abcd-89AB-cdef-0123-456789ABCDEF");

TEST(SongName, CleanRemovesOnlyALeadingCopyPrefix)
{
    struct Case {
        QString name;
        QString expected;
    };
    // A prefix with nothing after its hyphen stays, since no name would be left. The g is no hex
    // digit, so that name is kept whole, and of two prefixes only the first goes.
    const Case cases[] = {
        {prefix + "-Song.mp3", "Song.mp3"},
        {prefix + "-", prefix + "-"},
        {"x" + prefix + "-Song.mp3", "x" + prefix + "-Song.mp3"},
        {prefix + "Song.mp3", prefix + "Song.mp3"},
        {"0123abcg-89AB-cdef-0123-456789ABCDEF-Song.mp3", "0123abcg-89AB-cdef-0123-456789ABCDEF-Song.mp3"},
        {prefix + "-" + prefix + "-Song.mp3", prefix + "-Song.mp3"},
        {"Song.mp3", "Song.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(SongName::clean(c.name), c.expected);
    }
}

class SongNameFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(downloads.isValid() && elsewhere.isValid());
        AppPaths::setDownloadsDirectory(downloads.path());
    }
    // Runs before the temporary folders are destroyed, so the setting stops naming one of them
    // first.
    void TearDown() override { AppPaths::setDownloadsDirectory({}); }

    // A failed assertion here returns from this helper only; the calling test carries on.
    static void touch(const QString& path)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("song");
    }

    QTemporaryDir downloads;
    QTemporaryDir elsewhere;
};

TEST_F(SongNameFiles, LocateFindsTheUnprefixedNameInDownloads)
{
    const QString remembered = elsewhere.filePath(prefix + "-Song.mp3");
    EXPECT_EQ(SongName::locate(remembered), remembered); // nothing there yet

    touch(downloads.filePath("Song.mp3"));
    EXPECT_EQ(SongName::locate(remembered), downloads.filePath("Song.mp3"));

    // A folder of that name counts as well.
    ASSERT_TRUE(QDir(downloads.path()).mkdir("Take.wav"));
    EXPECT_EQ(SongName::locate(elsewhere.filePath(prefix + "-Take.wav")), downloads.filePath("Take.wav"));

    // Without a prefix nothing is looked up, even when Downloads has the name.
    const QString plain = elsewhere.filePath("Song.mp3");
    EXPECT_EQ(SongName::locate(plain), plain);
}

TEST_F(SongNameFiles, OpenableGivesAReadableFileBackAsItIs)
{
    const QString song = elsewhere.filePath("Song.mp3");
    touch(song);
    EXPECT_EQ(SongName::openable(song), song);

    // A missing file cannot be copied either. Point the temporary folder at a
    // private one, since the folder made for the copy stays behind.
    QTemporaryDir temporary;
    const QByteArray savedTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    // A non-fatal check, so the variable is restored even when it fails.
    EXPECT_EQ(SongName::openable(elsewhere.filePath("Missing.mp3")), std::nullopt);
    qputenv("TMPDIR", savedTemp);
    // An unset variable also reads back as an empty array, so an empty value is removed again.
    if (savedTemp.isEmpty())
        qunsetenv("TMPDIR");
}

} // namespace
