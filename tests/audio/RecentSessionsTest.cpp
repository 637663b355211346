/*
 * Checks the list of recent sessions, newest first, that is kept in memory and saved as one JSON
 * file. A store reads that file when it is built, or seeds itself from the stem sets on disk when
 * nothing in it can be read; upsert and remove then change the list, write the file and signal.
 * The tests compare the items in memory, the bytes on disk and what a second store loads, since
 * these differ on purpose after a failed save. The data, downloads and stems folders are
 * process-wide settings, so they must be set before a store is built and reset afterwards.
 */
#include "audio/RecentSessions.h"
#include "audio/StemPractice.h"
#include "platform/AppPaths.h"
#include "support/FileFixtures.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

const QDateTime base = QDateTime(QDate(2026, 3, 4), QTime(12, 0, 0), Qt::UTC); // a Wednesday, noon

using fixtures::readBytes;
using fixtures::writeBytes;

void setModified(const QString& path, const QDateTime& when)
{
    const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
    // A fatal assertion in a helper only leaves the helper, so the calling test goes on and fails
    // later on the wrong order.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Gives each test its own folder tree and a clock that the test sets. The folders exist only as
// long as the fixture, and the stores made here read its clock, so a store must not outlive the
// test.
class RecentSessionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AppPaths::setDataDirectory(root.filePath("data"));
        AppPaths::setDownloadsDirectory(root.filePath("Downloads"));
        AppPaths::setStemsDirectory(root.filePath("Downloads/Quillmarsh Stems"));
        QDir().mkpath(root.filePath("Downloads/Quillmarsh Stems"));
    }
    void TearDown() override
    {
        // Without this reset a later test in the same process would still point at a temporary
        // tree that has been deleted.
        AppPaths::setDataDirectory({});
        AppPaths::setDownloadsDirectory({});
        AppPaths::setStemsDirectory({});
    }

    // A store whose clock reads `now`, advanced by the test as it likes.
    std::unique_ptr<RecentSessions> store()
    {
        // The lambda reads the member at each call, so assigning to now also moves the clock of a
        // store that already exists.
        return std::make_unique<RecentSessions>([this] { return now; });
    }

    // Makes a file or folder that exists under the test root.
    QString file(const QString& name)
    {
        const QString path = root.filePath(name);
        // The parent folders are made first, because opening a file for writing does not create
        // them.
        QDir().mkpath(QFileInfo(path).path());
        writeBytes(path, "x");
        return path;
    }
    QString folder(const QString& name)
    {
        const QString path = root.filePath(name);
        QDir().mkpath(path);
        return path;
    }

    // A stem set with the named stem files and an optional practice record.
    QString stemSet(const QString& name, const QStringList& stems, const QDateTime& modified,
                    const std::optional<StemPractice>& record = std::nullopt)
    {
        const QString path = folder("Downloads/Quillmarsh Stems/" + name);
        for (const QString& stem : stems)
            writeBytes(QDir(path).filePath(stem), "x");
        if (record)
            record->save(path);
        // This has to come last: adding files or a record to the folder sets its modification time
        // to the present, which would undo the chosen date and with it the seeding order.
        setModified(path, modified);
        return path;
    }

    QStringList titles(const RecentSessions& sessions)
    {
        QStringList result;
        for (const RecentSession& e : sessions.items())
            result << e.title;
        return result;
    }

    QTemporaryDir root;
    QDateTime now = base;
};

TEST_F(RecentSessionsTest, SavesPrettyJsonWithWholeSecondDatesAndReadsItBack)
{
    const QString song = file("Music/Song.mp3");
    const QString stems = folder("Downloads/Quillmarsh Stems/Local-1");
    // The clock reads 12:00:00.750, the file gets 12:00:00Z, and the reloaded entry equals base
    // exactly.
    now = base.addMSecs(750); // the fraction is not written
    {
        auto sessions = store();
        sessions->upsert(song, stems, [](RecentSession& e) {
            e.title = "Song";
            e.stemCount = 6;
            e.showStems = true;
            e.song = PracticeState(100, 80, -2, 12.5, true, 1.5, 9.25, 3);
            e.songVolume = 0.5;
            e.mix = MixState(PracticeState(90, 90), {{"vocals", 0.25f}}, {"bass"}, {"drums"});
        });
        // No song path is given here, yet the entry keeps the one it had: a missing argument only
        // takes no part in the search and does not clear the field.
        sessions->upsert(std::nullopt, stems, [](RecentSession& e) { e.title = "Stems only"; });
    }
    const QByteArray text = readBytes(RecentSessions::filePath());
    EXPECT_TRUE(text.contains("\n    {")) << "pretty-printed";
    const QJsonArray array = QJsonDocument::fromJson(text).array();
    ASSERT_EQ(array.size(), 1) << "the second upsert matched the same entry by its folder";
    const QJsonObject object = array[0].toObject();
    EXPECT_EQ(object["lastUsed"].toString(), "2026-03-04T12:00:00Z");
    EXPECT_EQ(object["title"].toString(), "Stems only");
    EXPECT_EQ(object["songPath"].toString(), song);
    EXPECT_EQ(object["mix"].toObject()["muted"].toArray(), QJsonArray{"bass"});
    // QJsonObject keeps its keys sorted, so the expected list is alphabetical. Being the full
    // list, it also fails when a member is added to the format.
    EXPECT_EQ(object.keys(), (QStringList{"id", "lastUsed", "mix", "showStems", "song", "songPath",
                                          "songVolume", "stemCount", "stemFolder", "title"}));

    // A second store can know only what is in the file, so these checks cover decoding rather than
    // memory.
    auto reloaded = store();
    ASSERT_EQ(reloaded->items().size(), 1);
    const RecentSession& e = reloaded->items()[0];
    EXPECT_EQ(e.lastUsed, base);
    EXPECT_EQ(e.song, PracticeState(100, 80, -2, 12.5, true, 1.5, 9.25, 3));
    EXPECT_EQ(e.mix, MixState(PracticeState(90, 90), {{"vocals", 0.25f}}, {"bass"}, {"drums"}));
    EXPECT_EQ(e.stemFolder, stems);
    EXPECT_EQ(readBytes(RecentSessions::filePath()), text) << "a tidy file is not rewritten at load";

    // Absent optionals have no member at all.
    RecentSession bare;
    bare.title = "Bare";
    const QJsonObject bareObject = bare.toJson();
    EXPECT_FALSE(bareObject.contains("songPath") || bareObject.contains("stemFolder") ||
                 bareObject.contains("song") || bareObject.contains("mix"));
    // The id of a new entry survives the trip too, so an entry can still be recognised after a
    // restart.
    EXPECT_EQ(RecentSession::fromJson(bareObject).id, bare.id);
}

TEST_F(RecentSessionsTest, AnUndecodableFileSeedsAndIsKeptBesideTheNewOne)
{
    const QByteArray good = R"([{"id":"2F0C1A3E-8B7D-4E6F-9A1B-2C3D4E5F6A7B","title":"A","stemCount":0,
        "showStems":false,"lastUsed":"2026-03-04T12:00:00Z","songVolume":0.8}])";
    const QJsonObject entry = QJsonDocument::fromJson(good).array()[0].toObject();
    struct Case {
        const char* name;
        QByteArray text;
    };
    // Builds a list whose single entry differs from the good one in one member; an undefined value
    // removes that member.
    const auto with = [&](const QString& key, const QJsonValue& value) {
        QJsonObject changed = entry;
        if (value.isUndefined())
            changed.remove(key);
        else
            changed[key] = value;
        return QJsonDocument(QJsonArray{changed}).toJson();
    };
    // In the first six cases the array itself is readable but its only entry is not. With no entry
    // left the store seeds itself, just as it does when the whole text is unreadable.
    const Case cases[] = {
        {"no songVolume", with("songVolume", QJsonValue::Undefined)},
        {"fractional seconds", with("lastUsed", "2026-03-04T12:00:00.5Z")},
        {"date without zone", with("lastUsed", "2026-03-04T12:00:00")},
        {"id not a UUID", with("id", "42")},
        {"fractional stem count", with("stemCount", 4.5)},
        {"bad song state", with("song", QJsonObject{{"sourceBPM", 120}})},
        {"not an array", QByteArray(R"({"items":[]})")},
        {"not JSON", QByteArray("[{")},
    };
    // Gives seeding one set to find, so a seeded list can be told from an empty one and from the
    // entry titled "A".
    stemSet("Local-seed", {"Vocals.wav"}, base);

    // The undamaged form loads as it is, with an offset date read as the same instant.
    QDir().mkpath(AppPaths::dataDirectory());
    writeBytes(RecentSessions::filePath(), with("lastUsed", "2026-03-04T13:00:00+01:00"));
    // A size of 1 also shows that a list that loads is not mixed with seeded entries, although a
    // stem set is there to find.
    ASSERT_EQ(store()->items().size(), 1);
    EXPECT_EQ(store()->items()[0].lastUsed, base);

    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(RecentSessions::filePath(), c.text);
        auto sessions = store();
        EXPECT_EQ(titles(*sessions), QStringList{"Local-seed"});
        EXPECT_EQ(readBytes(RecentSessions::filePath()), c.text) << "seeding alone writes nothing";

        // The first change after a failed load triggers the save, and that save must put the
        // damaged text aside before it writes the new list.
        sessions->upsert(file("song.wav"), std::nullopt, [](RecentSession&) {});
        // Earlier rounds leave their copies in place, so the names count up: ".unreadable", then
        // ".unreadable-2", up to "-8" in the eighth round. The suffix starts at 2 because the
        // first copy has none.
        const QString kept = RecentSessions::filePath() + ".unreadable" +
                             (round == 0 ? QString() : "-" + QString::number(round + 1));
        EXPECT_EQ(readBytes(kept), c.text) << "each damaged list keeps a name of its own";
        // The two entries are the seeded set and the song just added, so seeded entries are saved
        // along with the first change.
        EXPECT_EQ(store()->items().size(), 2) << "the new list replaced it";
        ++round;
    }
}

// One damaged entry costs only itself: the others load, and the file is kept aside
// whole before the next save replaces it.
TEST_F(RecentSessionsTest, ADamagedEntryIsSetAsideAndTheOthersLoad)
{
    // Two entries are bad in different ways, one by its fractional seconds and one by not being an
    // object. A and B stand on either side of them, so reading must go on past a bad entry.
    const QByteArray text = R"([
        {"id":"2F0C1A3E-8B7D-4E6F-9A1B-2C3D4E5F6A7B","title":"A","stemCount":0,"showStems":false,
         "lastUsed":"2026-03-04T12:00:00Z","songVolume":0.8},
        {"id":"3F0C1A3E-8B7D-4E6F-9A1B-2C3D4E5F6A7B","title":"Broken","stemCount":0,"showStems":false,
         "lastUsed":"2026-03-04T12:00:00.5Z","songVolume":0.8},
        "not an entry",
        {"id":"4F0C1A3E-8B7D-4E6F-9A1B-2C3D4E5F6A7B","title":"B","stemCount":0,"showStems":false,
         "lastUsed":"2026-03-04T11:00:00Z","songVolume":0.8}])";
    QDir().mkpath(AppPaths::dataDirectory());
    writeBytes(RecentSessions::filePath(), text);
    auto sessions = store();
    EXPECT_EQ(titles(*sessions), (QStringList{"A", "B"}));
    EXPECT_EQ(readBytes(RecentSessions::filePath()), text) << "loading alone writes nothing";

    sessions->upsert(file("song.wav"), std::nullopt, [](RecentSession&) {});
    EXPECT_EQ(readBytes(RecentSessions::filePath() + ".unreadable"), text);
    // A, B and the new song: the broken entries live on only in the copy kept aside.
    EXPECT_EQ(store()->items().size(), 3);
}

// A save cut off by a kill leaves its working file; the next start removes those no
// save can still be writing.
TEST_F(RecentSessionsTest, WorkingFilesOfKilledSavesAreRemovedAtStart)
{
    QDir().mkpath(AppPaths::dataDirectory());
    // A dot and six random characters is how QSaveFile names its working file beside the target,
    // so both names look like cut-off saves and only their age differs.
    const QString stray = RecentSessions::filePath() + ".a1B2c3";
    const QString fresh = RecentSessions::filePath() + ".d4E5f6";
    const QString kept = RecentSessions::filePath() + ".unreadable";
    for (const QString& path : {stray, fresh, kept})
        writeBytes(path, "[{");
    QFile old(stray);
    // Qt can set a file's time only while the file is open. The time is changed after the writing,
    // which would otherwise make the file look new again.
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        old.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
    old.close();

    // The store is dropped at once, so building one is enough to do the clearing.
    store();
    EXPECT_FALSE(QFile::exists(stray));
    EXPECT_TRUE(QFile::exists(fresh)) << "may belong to a save of another copy of the program";
    EXPECT_TRUE(QFile::exists(kept));
}

TEST_F(RecentSessionsTest, UpsertFindsTheEntryByExactStandardisedPath)
{
    const QString song = file("Music/Song.wav");
    const QString stems = folder("Stems/Set");
    auto sessions = store();
    sessions->upsert(song, stems, [](RecentSession& e) { e.title = "first"; });
    struct Case {
        const char* name;
        std::optional<QString> song;
        std::optional<QString> stems;
        bool sameEntry;
    };
    const QString dir = root.path();
    // Paths are compared as text after "." and ".." and a trailing slash are resolved. Letter case
    // counts, and two missing paths do not count as equal, or an entry without a song would match
    // each call that names none.
    const Case cases[] = {
        {"identical song path", song, std::nullopt, true},
        {"current-folder component", dir + "/Music/./Song.wav", std::nullopt, true},
        {"parent-folder component", dir + "/Stems/../Music/Song.wav", std::nullopt, true},
        {"trailing slash on the folder", std::nullopt, dir + "/Stems/Set/", true},
        {"different letter case is another file", dir + "/Music/song.wav", std::nullopt, false},
        {"folder in another case", std::nullopt, dir + "/stems/set", false},
        {"neither path given", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessions->items()[0].matches(c.song, c.stems), c.sameEntry);
    }
    // The walk is by position: a folder match ahead of a song match wins.
    sessions->upsert(std::nullopt, folder("Stems/Other"), [](RecentSession& e) { e.title = "other"; });
    // Here the song matches "first" at position 1 and the folder matches "other" at position 0.
    // The entry found first in the list is changed, whichever path matched.
    sessions->upsert(song, dir + "/Stems/Other", [](RecentSession& e) { e.title += "+"; });
    EXPECT_EQ(titles(*sessions), (QStringList{"other+", "first"}));
}

TEST_F(RecentSessionsTest, TouchMovesToTheFrontAndDatesWhileUntouchedKeepsPlace)
{
    auto sessions = store();
    // The clock moves 10 seconds before each insert, so a, b and c are dated 10, 20 and 30 seconds
    // after base and the list runs from c to a.
    for (const char* name : {"a", "b", "c"}) {
        now = now.addSecs(10);
        sessions->upsert(root.filePath(name), std::nullopt, [&](RecentSession& e) { e.title = name; });
    }
    ASSERT_EQ(titles(*sessions), (QStringList{"c", "b", "a"}));

    now = base.addSecs(1000);
    // With false as the third argument an entry is edited where it stands: a keeps its date of
    // base plus 10 seconds although the clock is at plus 1000.
    sessions->upsert(root.filePath("a"), std::nullopt, false, [](RecentSession& e) { e.songVolume = 0.1; });
    EXPECT_EQ(titles(*sessions), (QStringList{"c", "b", "a"}));
    EXPECT_EQ(sessions->items()[2].lastUsed, base.addSecs(10));
    EXPECT_EQ(sessions->items()[2].songVolume, 0.1);

    // The change cannot keep an older date: touching dates after it.
    sessions->upsert(root.filePath("a"), std::nullopt, [](RecentSession& e) {
        // If the date were set before the change ran, this value would stay and put the year 2000
        // at the front of the list.
        e.lastUsed = QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC);
    });
    EXPECT_EQ(titles(*sessions), (QStringList{"a", "c", "b"}));
    EXPECT_EQ(sessions->items()[0].lastUsed, now);

    // A new entry goes to the front even untouched.
    sessions->upsert(root.filePath("d"), std::nullopt, false, [](RecentSession& e) { e.title = "d"; });
    EXPECT_EQ(titles(*sessions), (QStringList{"d", "a", "c", "b"}));
}

TEST_F(RecentSessionsTest, ASongWithItsStemsAbsorbsStemsOnlyEntriesOfTheSameFolder)
{
    const QString stems = folder("Stems/F");
    auto sessions = store();
    sessions->upsert(std::nullopt, stems, [](RecentSession& e) { e.title = "stems only"; });
    sessions->upsert(std::nullopt, folder("Stems/G"), [](RecentSession& e) { e.title = "unrelated"; });
    // The stem folder is set only inside the change, not passed as an argument, so the search for
    // entries to absorb has to run after the change, on the finished entry.
    sessions->upsert(root.filePath("other.wav"), std::nullopt, [&](RecentSession& e) {
        e.title = "other";
        e.stemFolder = stems;
    });
    EXPECT_EQ(titles(*sessions), (QStringList{"other", "unrelated"}));

    // Another stems-only entry of the same folder, written differently; the new song
    // entry absorbs it while the entry of the other song stays.
    sessions->upsert(std::nullopt, root.filePath("H"), [&](RecentSession& e) {
        e.title = "stems again";
        e.stemFolder = stems + "/.";
    });
    // Nothing is absorbed at this step: the new entry has no song, and "other" has one.
    ASSERT_EQ(titles(*sessions), (QStringList{"stems again", "other", "unrelated"}));
    sessions->upsert(root.filePath("song.wav"), std::nullopt, [&](RecentSession& e) {
        e.title = "song";
        e.stemFolder = root.path() + "/Stems/G/../F";
    });
    // "/Stems/G/../F" and "/Stems/F/." both resolve to the same folder, so "stems again" goes.
    // "other" shares the folder too but stays, because it has a song of its own.
    EXPECT_EQ(titles(*sessions), (QStringList{"song", "other", "unrelated"}));
}

TEST_F(RecentSessionsTest, KeepsFifteenAndSkipsSavesThatChangeNothing)
{
    auto sessions = store();
    for (int i = 1; i <= 16; ++i)
        sessions->upsert(root.filePath(QString::number(i)), std::nullopt,
                         [i](RecentSession& e) { e.title = QString::number(i); });
    // Sixteen entries go in and the one at the end, "1", falls out, which leaves 16 down to 2.
    ASSERT_EQ(sessions->items().size(), 15);
    EXPECT_EQ(sessions->items().front().title, "16");
    EXPECT_EQ(sessions->items().back().title, "2");

    QSignalSpy published(sessions.get(), &RecentSessions::itemsChanged);
    // With the file deleted, its mere existence later proves that a save took place, without
    // comparing contents or times.
    QFile::remove(RecentSessions::filePath());
    sessions->upsert(root.filePath("16"), std::nullopt, false, [](RecentSession&) {});
    // An empty change function is allowed and counts as no change.
    sessions->upsert(root.filePath("16"), std::nullopt, false, {});
    EXPECT_EQ(published.count(), 0);
    EXPECT_FALSE(QFile::exists(RecentSessions::filePath())) << "nothing was written";

    // Touching the front entry changes its date, so it is a real change.
    now = now.addSecs(5);
    sessions->upsert(root.filePath("16"), std::nullopt, {});
    EXPECT_EQ(published.count(), 1);
    EXPECT_TRUE(QFile::exists(RecentSessions::filePath()));

    // Remove writes even when nothing was removed, and never touches the files.
    const QString song = file("kept.wav");
    sessions->upsert(song, std::nullopt, {});
    // Adding kept.wav to a full list pushed out the oldest entry and left 15, so removing it again
    // gives 14.
    sessions->remove(sessions->items().front());
    EXPECT_TRUE(QFile::exists(song));
    EXPECT_EQ(sessions->items().size(), 14);
    QFile::remove(RecentSessions::filePath());
    // A newly built session is not in the list, so nothing is removed, but the file is still
    // written and the signal still sent.
    sessions->remove(RecentSession());
    EXPECT_TRUE(QFile::exists(RecentSessions::filePath()));
    // The four signals come from touching "16", adding kept.wav, removing it, and the removal that
    // found nothing.
    EXPECT_EQ(published.count(), 4);
}

TEST_F(RecentSessionsTest, AListThatCannotBeEncodedLeavesTheLastGoodFile)
{
    auto sessions = store();
    sessions->upsert(root.filePath("a"), std::nullopt, [](RecentSession& e) { e.title = "a"; });
    const QByteArray before = readBytes(RecentSessions::filePath());
    // JSON has no form for NaN, so the list cannot be encoded. The save must give up before it
    // touches the file, since this one bad value would otherwise cost the entries saved earlier.
    sessions->upsert(root.filePath("a"), std::nullopt, [](RecentSession& e) { e.songVolume = NAN; });
    EXPECT_TRUE(std::isnan(sessions->items()[0].songVolume)) << "the list keeps the new values";
    EXPECT_EQ(readBytes(RecentSessions::filePath()), before);
}

TEST_F(RecentSessionsTest, LoadingTidiesNamesAndRewritesTheFileAtOnce)
{
    // The prefix is a UUID and a dash in front of the real name, in mixed letter case, so the
    // match has to accept both cases.
    const QString prefixed = "0123abcd-89AB-cdef-0123-456789ABCDEF-Tune.mp3";
    const QString download = file("Downloads/Tune.mp3");
    file("Downloads/Found.wav");
    RecentSession copyPrefixed;
    copyPrefixed.title = prefixed;
    // No file is made at this path, so the entry can only be repaired by finding "Tune.mp3" in the
    // downloads folder.
    copyPrefixed.songPath = root.filePath("elsewhere/" + prefixed);
    RecentSession titleOnly;
    titleOnly.title = "Found.wav";
    RecentSession untouched;
    untouched.title = "Missing.wav";
    // A title is looked for inside the downloads folder only, even when it reads as
    // an absolute path to a file that exists.
    RecentSession pathTitle;
    pathTitle.title = file("elsewhere/Away.wav");
    QDir().mkpath(AppPaths::dataDirectory());
    // The list is written by hand instead of through upsert, so that the tidying seen below can
    // only come from loading.
    writeBytes(RecentSessions::filePath(), QJsonDocument(QJsonArray{copyPrefixed.toJson(), titleOnly.toJson(),
                                                                    untouched.toJson(), pathTitle.toJson()})
                                               .toJson());

    auto sessions = store();
    ASSERT_EQ(titles(*sessions), (QStringList{"Tune.mp3", "Found.wav", "Missing.wav", pathTitle.title}));
    EXPECT_EQ(sessions->items()[0].songPath, download);
    EXPECT_EQ(sessions->items()[1].songPath, root.filePath("Downloads/Found.wav"));
    // A title without a matching download is left alone: it keeps its text and gets no path.
    EXPECT_FALSE(sessions->items()[2].songPath);
    EXPECT_FALSE(sessions->items()[3].songPath);
    // No upsert has run on this store, so the tidied title in the file shows that loading itself
    // saved it.
    const QJsonArray saved = QJsonDocument::fromJson(readBytes(RecentSessions::filePath())).array();
    EXPECT_EQ(saved[0].toObject()["title"].toString(), "Tune.mp3");
}

TEST_F(RecentSessionsTest, SeedsFromTheEightNewestStemSets)
{
    const StemPractice record("Song Title.mp3", std::nullopt, 100, 80, -1, 5, std::nullopt,
                              "/music/Song.mp3");
    // Nine sets, one minute apart; "set1" is the oldest and falls outside the eight.
    for (int i = 1; i <= 9; ++i) {
        QStringList stems{"Vocals.mp3", "Drums.mp3"};
        if (i == 9)
            stems = {"Vocals.wav", "Guitar.wav"};
        // set9 has vocals and guitar both in WAV and counts as 6 stems. set8 has a WAV vocal but
        // an MP3 guitar, so it counts as 4.
        if (i == 8)
            stems = {"Vocals.wav", "Guitar.mp3"}; // a guitar of the other format does not count
        if (i == 7)
            stems = {"Drums.mp3"}; // no vocals: yields nothing, and no ninth takes its place
        stemSet(QString("set%1").arg(i), stems, base.addSecs(60 * i),
                i == 9 ? std::optional(record) : std::nullopt);
    }
    // This folder has the newest date and a vocal file, so if hidden folders counted it would come
    // first and push set2 out of the eight.
    stemSet(".staging", {"Vocals.mp3"}, base.addSecs(3600));
    // The link leads to set2, which must be listed once under its own name and not again through
    // the link.
    QFile::link(root.filePath("Downloads/Quillmarsh Stems/set2"),
                root.filePath("Downloads/Quillmarsh Stems/link"));

    auto sessions = store();
    // The eight newest are set9 down to set2. set7 yields nothing, which leaves seven entries, and
    // set9 shows the title from its record instead of its folder name.
    ASSERT_EQ(titles(*sessions),
              (QStringList{"Song Title.mp3", "set8", "set6", "set5", "set4", "set3", "set2"}));
    const RecentSession& first = sessions->items()[0];
    EXPECT_EQ(first.stemCount, 6);
    EXPECT_TRUE(first.showStems);
    EXPECT_EQ(first.songPath, "/music/Song.mp3");
    // set9 was dated nine minutes after base, and 9 times 60 is 540: the date of a seeded entry is
    // that of the folder, not the time of seeding.
    EXPECT_EQ(first.lastUsed, base.addSecs(540));
    // The tempi, semitones and cents of the practice record go into the mix, not into the song
    // state.
    EXPECT_EQ(first.mix, MixState(PracticeState(100, 80, -1, 5)));
    EXPECT_EQ(first.songVolume, 0.8);
    const RecentSession& second = sessions->items()[1];
    EXPECT_EQ(second.stemCount, 4);
    // Without a record only the folder is known, so the entry has neither song path nor saved
    // settings.
    EXPECT_FALSE(second.songPath || second.mix || second.song);
    EXPECT_EQ(second.stemFolder, root.filePath("Downloads/Quillmarsh Stems/set8"));
    EXPECT_FALSE(QFile::exists(RecentSessions::filePath()));

    // No stems folder at all seeds nothing.
    AppPaths::setStemsDirectory(root.filePath("nowhere"));
    EXPECT_TRUE(store()->items().isEmpty());
}

TEST_F(RecentSessionsTest, SummaryDescribesWhatWasChanged)
{
    // The summary looks at the disk, so these two must exist for real. The "gone" paths in the
    // table are never created.
    const QString song = file("song.wav");
    const QString stems = folder("stems");
    struct Case {
        const char* expected;
        std::optional<QString> song;
        std::optional<QString> stems;
        std::optional<PracticeState> songState;
        std::optional<PracticeState> mixState;
        bool showStems;
    };
    const PracticeState plain(100, 100);
    // Cents are rounded to one decimal with halves going away from zero, so -3.25 gives -3.3,
    // where plain printf rounding would give -3.2. Less than 0.05 counts as no change, and a whole
    // number is shown without a decimal.
    const auto cents = [](double c) { return PracticeState(100, 100, 0, c); };
    // "File not found" needs both paths to be gone; with only the folder gone, the stem count is
    // left out. An invalid state, such as a source tempo of 0, hides its other changes too, here
    // the 3 semitones. 96 of 120 BPM is 80%, and loop times drop their fractions, so 34.9 seconds
    // reads 0:34. A loop that is on but has no end is not mentioned, and 100.04 against 100 is too
    // close to show.
    const Case cases[] = {
        {"File not found", root.filePath("gone.wav"), root.filePath("gone"), plain, std::nullopt, false},
        {"4 stems  ·  original tempo and key", std::nullopt, stems, std::nullopt, std::nullopt, true},
        {"no changes", song, std::nullopt, plain, std::nullopt, false},
        {"no changes", song, std::nullopt, PracticeState(0, 80, 3), std::nullopt, false},
        {"no changes", song, std::nullopt, PracticeState(100, 100.04), std::nullopt, false},
        {"96 BPM (80%)  ·  -2 st  ·  Loop 0:12–0:34", song, std::nullopt,
         PracticeState(120, 96, -2, 0, true, 12.3, 34.9), std::nullopt, false},
        {"no changes", song, std::nullopt, PracticeState(100, 100, 0, 0, true, 1.0), std::nullopt, false},
        // A tempo exactly halfway between two whole numbers prints as printf does.
        {"100 BPM (50%)", song, std::nullopt, PracticeState(200, 100.5), std::nullopt, false},
        {"no changes", song, std::nullopt, cents(0.04), std::nullopt, false},
        {"+0.1 cents", song, std::nullopt, cents(0.05), std::nullopt, false},
        {"-3.3 cents", song, std::nullopt, cents(-3.25), std::nullopt, false},
        {"+12 cents", song, std::nullopt, cents(12), std::nullopt, false},
        // The stems view describes the mix; the song editor the song, or the mix without one.
        {"4 stems  ·  +1 st", song, stems, PracticeState(100, 100, 2), PracticeState(100, 100, 1), true},
        {"4 stems  ·  +2 st", song, stems, PracticeState(100, 100, 2), PracticeState(100, 100, 1), false},
        {"+1 st", song, root.filePath("gone"), std::nullopt, PracticeState(100, 100, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        RecentSession e;
        e.songPath = c.song;
        e.stemFolder = c.stems;
        e.stemCount = 4;
        e.song = c.songState;
        // The mix is set only when the case has one, because a missing mix and a mix with default
        // values are different things to the summary.
        if (c.mixState)
            e.mix = MixState(*c.mixState);
        e.showStems = c.showStems;
        // The expected texts contain a middle dot and an en dash, so they have to be read as
        // UTF-8.
        EXPECT_EQ(e.summary(), QString::fromUtf8(c.expected));
    }
}

TEST(RecentSession, WhenNamesTheAgeInPlainWords)
{
    // Day and month names depend on the default locale, so it is fixed for this test and put back
    // at the end, as it applies to the whole process.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    RecentSession e;
    e.lastUsed = base;
    struct Case {
        qint64 age; // seconds
        const char* expected;
    };
    // The cases sit on both sides of each limit, and units are cut off rather than rounded: 3599
    // seconds is 59 minutes and 86399 is 23 hours. "yesterday" covers 24 to 48 hours of age, the
    // weekday is used up to 7 days, and then the date. A date slightly in the future reads as just
    // now.
    const Case cases[] = {
        {-30, "just now"},     {59, "just now"},      {60, "1 min ago"},    {3599, "59 min ago"},
        {3600, "1 hr ago"},    {86399, "23 hr ago"},  {86400, "yesterday"}, {172799, "yesterday"},
        {172800, "Wednesday"}, {604799, "Wednesday"}, {604800, "Mar 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        EXPECT_EQ(e.when(base.addSecs(c.age)), QString::fromLatin1(c.expected));
    }
    QLocale::setDefault(QLocale::system());
}

} // namespace

namespace
{

// QSaveFile::write() only fills a buffer: on a full disk the real write fails later,
// and the old list must survive it, with a message for the user.
TEST(RecentSessionsOnAFullDisk, AFailedSaveKeepsTheOldFileAndSaysSo)
{
    fixtures::SmallDisk disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    // Set only after the skip above, so that a skipped test leaves no changed folder behind.
    AppPaths::setDataDirectory(disk.filePath("data"));
    const auto title = [](const char* text) {
        // The inner function keeps only the pointer, so the text must live until upsert has run
        // the change. Literals do, and longTitle below is a named variable for that reason.
        return [text](RecentSession& e) { e.title = QString::fromUtf8(text); };
    };

    RecentSessions store;
    store.upsert(QString("/music/one.mp3"), std::nullopt, title("One"));
    EXPECT_TRUE(store.saveError().isEmpty());
    QFile file(RecentSessions::filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    file.close();

    disk.fill();
    // The spy starts after the first successful save, so its count covers the failed one alone.
    QSignalSpy told(&store, &RecentSessions::saveErrorChanged);
    store.upsert(QString("/music/two.mp3"), std::nullopt, title("Two"));
    EXPECT_EQ(store.saveError(), "Could not save the recent sessions. No space left on device.");
    EXPECT_EQ(told.count(), 1);
    EXPECT_EQ(store.items().size(), 2) << "the list in memory keeps the change";
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), saved);
    file.close();
    // Memory holds two entries but the disk only one, which is what a restart would bring back.
    EXPECT_EQ(RecentSessions().items().size(), 1) << "the next start reads the old list";

    disk.freeUp();
    store.upsert(QString("/music/three.mp3"), std::nullopt, title("Three"));
    EXPECT_TRUE(store.saveError().isEmpty());
    // A save writes the whole list, so "Two", whose own save failed, reaches the disk together
    // with "Three".
    EXPECT_EQ(RecentSessions().items().size(), 3);

    // The message names what really went wrong: a few bytes left, a read-only disk.
    disk.fill(4096);
    // 8000 characters cannot fit into the 4096 bytes left free, so this save fails although the
    // disk is not quite full.
    const std::string longTitle(8000, 'F');
    store.upsert(QString("/music/four.mp3"), std::nullopt, title(longTitle.c_str()));
    EXPECT_EQ(store.saveError(), "Could not save the recent sessions. No space left on device.");
    disk.freeUp();
    ASSERT_TRUE(disk.setReadOnly(true));
    store.upsert(QString("/music/five.mp3"), std::nullopt, title("Five"));
    EXPECT_EQ(store.saveError(), "Could not save the recent sessions. Read-only file system.");
    ASSERT_TRUE(disk.setReadOnly(false));
    // "Four" and "Five" were never saved, so a new store reads the three entries of the last save
    // that worked.
    EXPECT_EQ(RecentSessions().items().size(), 3);
    // Hidden files are listed as well, to show that the failed saves left no working file beside
    // the list.
    EXPECT_EQ(QDir(disk.filePath("data")).entryList(QDir::Files | QDir::Hidden), QStringList{"recent.json"});
    // This is a plain TEST without the fixture and its TearDown, so it has to reset the folder
    // itself.
    AppPaths::setDataDirectory({});
}

} // namespace
