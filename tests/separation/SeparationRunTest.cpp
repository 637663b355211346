#include "FakeGpuServer.h"
#include "audio/StemMixerHarness.h"
#include "platform/AppPaths.h"
#include "platform/TemporaryClaim.h"
#include "separation/CloudFailure.h"
#include "separation/StemSeparationModel.h"
#include "separation/StemServer.h"
#include "support/AudioFixtures.h"
#include "support/FakeTools.h"
#include "support/MemorySecretStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using namespace std::chrono_literals;

// Holds the folder name of the last finished set, not its path. A run that fails or is stopped
// must leave it unset, and so must opening a set by hand.
const QString lastKey = QStringLiteral("Gorvane.LastCompletedLocalStemFolder.v1");
const QString layoutKey = QStringLiteral("Quillmarsh.StemLayout.v1");
// Upper-case hex only and without anchors, so that it can be put inside longer patterns; callers
// add ^ and $ or an anchored pattern themselves.
const QString uuid = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// No range means the whole song. The 100 and 90 come back from the mixer as its original and
// target BPM.
StemPractice wholeSong()
{
    return StemPractice("song.wav", std::nullopt, 100, 90, 0, 0);
}

// Start and end are seconds in the song: passage(0.25, 1.25) asks for one second and is described
// as 0:00.25 – 0:01.25.
StemPractice passage(double start, double end)
{
    return StemPractice("song.wav", StemPractice::Range{start, end}, 100, 90, 0, 0);
}

// A separation run against a stand-in engine written by each test, with the stems,
// data, tools and temporary folders all pointed at fresh temporary folders.
class SeparationRun : public ::testing::Test
{
protected:
    // The folders are redirected and the old keys removed before the model is built, so it never
    // sees the real ones. The song lasts 1.5 s, which the passage tests rely on for ranges inside
    // and outside it.
    void SetUp() override
    {
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        AppPaths::setStemsDirectory(stems.path());
        AppPaths::setDataDirectory(data.path());
        AppPaths::setToolsDirectory(tools.path());
        QSettings().remove(lastKey);
        QSettings().remove(layoutKey);
        model = std::make_unique<StemSeparationModel>(manualEngineFactory());
        song = fixtures::write(work.filePath("song.wav"), fixtures::sine(220, 1.5));
    }

    void TearDown() override
    {
        // The model goes first, while its folders are still configured, since closing it may have
        // to stop an engine and remove a staging folder. After a test that has already closed it,
        // this reset does nothing.
        model.reset();
        AppPaths::setStemsDirectory({});
        AppPaths::setDataDirectory({});
        AppPaths::setToolsDirectory({});
        qputenv("TMPDIR", savedTmp);
        QSettings().remove(lastKey);
        QSettings().remove(layoutKey);
    }

    // The stand-in engine: records its command line, runs `before`, makes the stems of
    // the layout from the input (one conversion with ffmpeg, copied for every name), runs `after` and exits
    // 0.
    void writeEngine(const QByteArray& before, const QByteArray& after = {})
    {
        // The arguments are recorded before anything else, so even an engine that exits at once
        // leaves proof that it was started. One run appends six lines: the script path and five
        // arguments. The fourth argument, the data folder, is recorded but not used. Text in
        // `before` may exit early, in which case no stems are made.
        const QByteArray body =
            "input=\"$1\"; stage=\"$2\"; ext=\"$3\"; layout=\"$5\"\n"
            "printf '%s\\n' \"$0\" \"$@\" >> '" +
            argsPath().toUtf8() + "'\n" + before +
            "\n"
            "if [ \"$layout\" = six ]; then names='Vocals Guitar Piano Bass Drums Other';\n"
            "else names='Vocals Bass Drums Other'; fi\n"
            "ffmpeg -nostdin -loglevel error -y -i \"$input\" \"$stage/stem.$ext\" || exit 1\n"
            "for n in $names; do cp \"$stage/stem.$ext\" \"$stage/$n.$ext\"; done\n"
            "rm \"$stage/stem.$ext\"\n" +
            after + "\nexit 0";
        fixtures::writeScript(tools.filePath("start-local-stems.sh"), body);
    }

    // Separates and waits for the run's clean-up.
    bool runToEnd(const QString& input, const StemPractice& practice)
    {
        // Cleared for each run, so that in a loop of cases a callback from an earlier run cannot
        // be taken for this one. True from this method means only that the run ended within 60 s;
        // whether it succeeded shows in `ready` and the message.
        ready = false;
        model->separate(input, practice, [this] { ready = true; });
        return QTest::qWaitFor([this] { return !model->preparingInput(); }, 60000);
    }

    // A complete four-stem WAV set made by hand and opened, standing for the set that
    // was loaded before a run.
    QString openPreviousSet()
    {
        // The name has the same form as the folders a run creates, but is fixed, so tests can tell
        // the old set from a new one. It has no practice record inside.
        const QString folder = stems.filePath("Local-0A0B0C0D-1111-2222-3333-444455556666");
        QDir().mkpath(folder);
        for (const QString& name : StemLayout::fourNames())
            fixtures::write(folder + "/" + StemLayout::fileName(name, "wav"), fixtures::sine(330, 1));
        EXPECT_TRUE(model->openSet(folder));
        return folder;
    }

    // Kept outside the stems folder, so the record never shows up in stemsEntries().
    QString argsPath() const { return work.filePath("engine-args"); }
    // An empty list means that no engine has started in this test, because the file is created by
    // the script itself. Runs append to the file, so a test that starts several engines gets all
    // their lines together.
    QStringList engineArgs() const
    {
        QFile file(argsPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Hidden entries are included because a staging folder's name starts with a dot; without them
    // a leftover one would go unnoticed.
    QStringList stemsEntries() const
    {
        return QDir(stems.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Passage clips are written straight into TMPDIR, which belongs to this test alone, so
    // whatever is listed here came from its own runs.
    QStringList clips() const
    {
        return QDir(tmp.path()).entryList({"Gorvane-*"}, QDir::Files | QDir::Hidden);
    }

    // Declared before the model, so they are destroyed after it, and the folders still exist if
    // the model has to clean up.
    QTemporaryDir stems, data, tools, work, tmp;
    QByteArray savedTmp;
    std::unique_ptr<StemSeparationModel> model;
    QString song;
    // Set by the callback given to separate(). It stays false when a run fails.
    bool ready = false;
};

TEST_F(SeparationRun, AWholeSongBecomesACompleteSetInThePlayer)
{
    // The status note is written into the staging folder as a hidden file. The later check of the
    // finished folder lists hidden files too, and so shows that the note is not kept.
    writeEngine("echo 'loading models'; printf 'Separating…' > \"$stage/.status\"");
    // A key that differs from the defaults, so that finding it again in the record and in mixKey()
    // proves it was carried through the run.
    const SongKeyEstimate key(SongKey(4, true), false, std::nullopt, ReferenceTuning(20.0));
    StemPractice practice("song.wav", std::nullopt, 100, 90, 1, -5, key, song);
    model->setLayout(StemLayout::best4);

    model->separate(song, practice, [this] { ready = true; });
    EXPECT_TRUE(model->preparingInput());
    EXPECT_EQ(model->message(), "Preparing the song…");
    model->separate(work.filePath("other.wav"), practice); // a second run is refused
    EXPECT_EQ(model->separationSource(), song);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->preparingInput(); }, 60000));

    EXPECT_EQ(model->message(), "4 stems ready. Press Play to hear the mix.");
    EXPECT_TRUE(ready);
    EXPECT_EQ(model->progress(), 100);
    EXPECT_EQ(model->completedStems(), 4);
    EXPECT_FALSE(model->working());
    EXPECT_FALSE(model->cancelling());

    // One set folder, no staging folder left, every stem and the record inside.
    const QStringList entries = stemsEntries();
    ASSERT_EQ(entries.size(), 1);
    // The same id appears in the engine's command line with a dot in front: the stems are made in
    // the hidden `.Local-…` folder, and the finished set bears the name without the dot.
    const QString id = entries.first();
    EXPECT_TRUE(QRegularExpression("^Local-" + uuid + "$").match(id).hasMatch()) << id.toStdString();
    const QString folder = stems.filePath(id);
    EXPECT_EQ(model->outputFolder(), folder);
    const QStringList inside = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Compared as sets, so the order of the listing does not matter but an extra or missing file
    // does.
    EXPECT_EQ(QSet<QString>(inside.begin(), inside.end()),
              QSet<QString>({"Bass.mp3", "Drums.mp3", "Other.mp3", "Vocals.mp3", "practice.json"}));
    EXPECT_EQ(StemPractice::read(folder), practice);
    // The bare folder name is stored, so it has to be joined with the stems folder to get a path.
    EXPECT_EQ(QSettings().value(lastKey).toString(), id);

    // The engine's command line, exactly.
    EXPECT_EQ(engineArgs(),
              QStringList({tools.filePath("start-local-stems.sh"), song, stems.filePath("." + id), "mp3",
                           data.filePath("LocalDemucs-v1"), "best4"}));

    // Registered with the player at the record's tempo.
    EXPECT_EQ(model->names(), StemLayout::fourNames());
    EXPECT_EQ(model->stemFiles().size(), 4);
    // Stems are looked up by lower-case name, while the files on disk are capitalised.
    EXPECT_EQ(model->stemFiles().value("drums"), folder + "/Drums.mp3");
    EXPECT_TRUE(model->mixer().trackErrors().isEmpty());
    EXPECT_EQ(model->mixer().originalBPM(), 100);
    EXPECT_EQ(model->mixer().targetBPM(), 90);
    EXPECT_EQ(model->mixKey(), key);
}

TEST_F(SeparationRun, APassageIsSeparatedFromAPrivateClipThatIsRemovedAfterwards)
{
    // The mode has to be read by the engine while it runs, because the clip is gone once the run
    // has ended.
    writeEngine("stat -c %a \"$input\" > '" + work.filePath("clip-mode").toUtf8() + "'");
    model->setLayout(StemLayout::six);
    model->setUseMP3(false);
    const StemPractice practice = passage(0.25, 1.25);
    ASSERT_TRUE(runToEnd(song, practice));

    EXPECT_EQ(model->message(), "6 stems ready. Press Play to hear the mix.");
    EXPECT_EQ(model->names(), StemLayout::sixNames());
    EXPECT_EQ(model->passageDescription(), "0:00.25 – 0:01.25");
    const QStringList args = engineArgs();
    // Six lines, so exactly one engine start. Index 0 is the script, 1 the input, 3 the format and
    // 5 the layout.
    ASSERT_EQ(args.size(), 6);
    EXPECT_TRUE(
        QRegularExpression("^" + QRegularExpression::escape(tmp.path()) + "/Gorvane-" + uuid + "\\.wav$")
            .match(args[1])
            .hasMatch())
        << args[1].toStdString();
    EXPECT_EQ(args[3], "wav");
    EXPECT_EQ(args[5], "six");
    QFile mode(work.filePath("clip-mode"));
    ASSERT_TRUE(mode.open(QIODevice::ReadOnly));
    // Read and write for the owner only, although the clip lies in the temporary folder.
    EXPECT_EQ(mode.readAll().trimmed(), "600");
    EXPECT_TRUE(clips().isEmpty());

    const QString folder = model->outputFolder();
    const fixtures::Audio piano = fixtures::read(folder + "/Piano.wav");
    // The song lasts 1.5 s, so a length of 1.0 s shows that the engine was given the clip and not
    // the song. A hundredth of a second is allowed for rounding.
    EXPECT_NEAR(double(piano.frames()) / piano.sampleRate, 1.0, 0.01);
    // The record keeps the range in the song's own time, 0.25 to 1.25, not the clip's 0 to 1.
    EXPECT_EQ(StemPractice::read(folder)->selection(), practice.selection());
}

TEST_F(SeparationRun, AnEngineOrStemFailureEndsTheRunWithoutAStagingFolder)
{
    // `before` runs ahead of the stems being made, `after` once they exist, so a case can either
    // fail the engine or damage what it made. The message must match in full.
    struct Case {
        const char* what;
        bool mp3;
        QByteArray before, after;
        QString message;
    };
    // In the first case the reported line is the last one with text: the two blank lines after it
    // and the "working" before it are passed over. An engine that prints nothing is reported by
    // its exit code. The four stem cases exit with 0, so only a check of the files themselves can
    // catch them. A WAV file of 44 bytes has room for a header and no samples.
    const Case cases[] = {
        {"failure with a last line",
         true,
         "echo working; echo 'Model download failed: no network'; echo; echo; exit 2",
         {},
         "Local separation stopped. Model download failed: no network"},
        {"silent exit", true, "exit 3", {}, "Local separation stopped. Engine exited with code 3"},
        {"a missing stem",
         true,
         {},
         "rm \"$stage/Drums.mp3\"",
         "Local separation stopped. Could not open the drums stem."},
        {"a 44-byte stem",
         false,
         {},
         "head -c 44 \"$stage/Other.wav\" > \"$stage/Vocals.wav\"",
         "Local separation stopped. Could not open the vocals stem."},
        // What an encoder leaves when the disk fills up: a file that plays, but stops
        // early, and an exit status of 0.
        {"an MP3 stem cut short",
         true,
         {},
         "truncate -s -8000 \"$stage/Bass.mp3\"",
         "Local separation stopped. The bass stem is not as long as the song."},
        {"a WAV stem cut short",
         false,
         {},
         "truncate -s -8000 \"$stage/Other.wav\"",
         "Local separation stopped. The other stem is not as long as the song."},
    };
    // Opened once for all cases, so each run must hand the set back intact for the next one to
    // start from the same state.
    const QString previous = openPreviousSet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeEngine(c.before, c.after);
        model->setUseMP3(c.mp3);
        ASSERT_TRUE(runToEnd(song, wholeSong()));
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(ready);
        EXPECT_EQ(stemsEntries(), QStringList{QDir(previous).dirName()}); // nothing new, the old set kept
        // The player was emptied for the run; the set it held is back.
        EXPECT_EQ(model->outputFolder(), previous);
        EXPECT_EQ(model->stemFiles().size(), 4);
        EXPECT_TRUE(model->stemFiles().value("vocals").startsWith(previous));
        EXPECT_FALSE(model->working());
        EXPECT_FALSE(model->cancelling());
        // Neither the failed run nor opening the previous set by hand may count as a completed
        // separation.
        EXPECT_FALSE(QSettings().contains(lastKey));
    }
}

TEST_F(SeparationRun, ARunThatCannotStartKeepsThePreviousSetLoaded)
{
    // 90001 frames at 100 Hz last 900.01 s, just over the limit of 900 s. The low rate keeps a
    // fifteen-minute file small.
    const QString tooLong = fixtures::write(
        work.filePath("long.wav"), fixtures::generate(90001, 100, 1, [](int64_t, int) { return 0.0f; }));
    const QString notAudio = fixtures::notAudio(work.filePath("text.wav"));
    // `engine` decides whether the script exists for the case. Only the start of the message is
    // compared, because the rest of the one for a file that is not audio is not fixed here.
    struct Case {
        const char* what;
        bool engine;
        QString input;
        StemPractice practice;
        QString message; // the start of it
    };
    // The two passages break different rules and get the same message: 0 to 901 s is longer than
    // 900 s, while 1 to 10 s is short enough but ends after the 1.5 s song.
    const Case cases[] = {
        {"no engine", false, song, wholeSong(), "This copy of Quillmarsh is missing its local engine."},
        {"a song of 900.01 s", true, tooLong, wholeSong(),
         "Could not start local separation. Choose a song up to 15 minutes long."},
        {"not audio", true, notAudio, wholeSong(), "Could not start local separation. "},
        {"a passage over 15 minutes", true, song, passage(0, 901),
         "Cannot prepare the selected passage. Select a passage up to 15 minutes long."},
        {"a passage the song does not hold", true, song, passage(1, 10),
         "Cannot prepare the selected passage. Select a passage up to 15 minutes long."},
    };
    const QString previous = openPreviousSet();
    // A copy taken before the runs, to compare the player's files with after each refused start.
    const QMap<QString, QString> loaded = model->stemFiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed for every case, so a script from the previous case cannot hide a missing engine.
        QFile::remove(tools.filePath("start-local-stems.sh"));
        if (c.engine)
            writeEngine({});
        ASSERT_TRUE(runToEnd(c.input, c.practice));
        EXPECT_TRUE(model->message().startsWith(c.message)) << model->message().toStdString();
        // "Could not start local separation. " is 34 characters long, so this demands that a
        // reason follows it, which the prefix check alone does not.
        EXPECT_GT(model->message().size(), 35);
        EXPECT_EQ(model->stemFiles(), loaded);
        EXPECT_EQ(model->outputFolder(), previous);
        EXPECT_EQ(stemsEntries(), QStringList{QDir(previous).dirName()});
        // Holds over all the cases so far, as the record is never cleared: none of them got as far
        // as the engine.
        EXPECT_TRUE(engineArgs().isEmpty());
        EXPECT_TRUE(clips().isEmpty());
    }

    // Exactly 15 minutes is accepted and reaches the engine.
    const QString fifteen = fixtures::write(
        work.filePath("fifteen.wav"), fixtures::generate(90000, 100, 1, [](int64_t, int) { return 0.0f; }));
    // 90000 frames at 100 Hz are exactly 900 s. The engine fails with a word of its own, so
    // finding that word in the message proves it was started, without waiting for stems to be
    // made.
    writeEngine("echo boom; exit 1");
    ASSERT_TRUE(runToEnd(fifteen, wholeSong()));
    EXPECT_EQ(model->message(), "Local separation stopped. boom");
}

TEST_F(SeparationRun, StopEndsTheEngineAndEverythingItStarted)
{
    const QString pidFile = work.filePath("worker-pid");
    // The script starts a child, notes its process id and waits for it. The test can then check
    // that a Stop reaches the child as well as the script.
    writeEngine("sleep 300 &\necho $! > '" + pidFile.toUtf8() + "'\nwait");
    const QString previous = openPreviousSet();
    QSignalSpy cancellingChanges(model.get(), &StemSeparationModel::cancellingChanged);

    model->separate(song, wholeSong());
    // The shell creates the file before echo writes to it, so its existence is not enough; the id
    // must be readable too.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return QFile::exists(pidFile) && fixtures::readPid(pidFile) > 0; }, 20000));
    const int worker = fixtures::readPid(pidFile);
    EXPECT_TRUE(model->working());
    EXPECT_EQ(model->message(), "Starting local separation…");
    // The previous set left the player and every lane when the run began.
    EXPECT_TRUE(model->stemFiles().isEmpty());
    EXPECT_TRUE(model->overviews().isEmpty());
    EXPECT_TRUE(model->outputFolder().isEmpty());
    EXPECT_EQ(model->mixer().duration(), 0);
    EXPECT_TRUE(model->showsStemRows());
    EXPECT_FALSE(model->openSet(previous)); // not while a run works
    EXPECT_EQ(model->message(), "Starting local separation…");
    // Claimed while it is filled, so that a start after a crash removes it.
    const QStringList claimed = TemporaryClaim::claimedPaths();
    ASSERT_EQ(claimed.size(), 1);
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                       QRegularExpression::escape(stems.path()) + "/\\.Local-" + uuid))
                    .match(claimed.first())
                    .hasMatch())
        << claimed.first().toStdString();

    model->cancelSeparation();
    EXPECT_TRUE(model->cancelling());
    EXPECT_EQ(model->message(), "Stopping…");
    model->cancelSeparation(); // a second Stop does nothing more
    // One change, from false to true. It is counted before the event loop runs again, so the
    // change back at the end of the run is not included.
    EXPECT_EQ(cancellingChanges.count(), 1);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));
    EXPECT_EQ(model->message(), "Separation cancelled.");
    EXPECT_FALSE(model->cancelling());
    EXPECT_FALSE(model->working());
    // The child would sleep for 300 s if only the script had been ended.
    EXPECT_TRUE(fixtures::waitUntilGone(worker));
    EXPECT_EQ(stemsEntries(), QStringList{QDir(previous).dirName()});
    EXPECT_FALSE(QSettings().contains(lastKey));
    // A stopped run gives the player back the set it had.
    EXPECT_EQ(model->outputFolder(), previous);
    EXPECT_EQ(model->stemFiles().size(), 4);
    EXPECT_TRUE(TemporaryClaim::claimedPaths().isEmpty());
}

TEST_F(SeparationRun, ClosingTheModelStopsARunningEngine)
{
    const QString pidFile = work.filePath("worker-pid");
    writeEngine("sleep 300 &\necho $! > '" + pidFile.toUtf8() + "'\nwait");
    // A passage, so that there is a clip to remove as well as a staging folder.
    model->separate(song, passage(0, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(pidFile) > 0; }, 20000));
    model.reset();
    // The process id can still be read after the model is gone, because the file lies in the
    // test's work folder and not in the staging folder.
    EXPECT_TRUE(fixtures::waitUntilGone(fixtures::readPid(pidFile)));
    EXPECT_TRUE(stemsEntries().isEmpty()) << "no staging folder is left behind";
    EXPECT_TRUE(clips().isEmpty());
}

// An engine (and worker) that ignores SIGTERM is killed once its grace has passed,
// both after a Stop and when the model closes; closing does not wait for that.
TEST_F(SeparationRun, AnEngineThatIgnoresSIGTERMIsStoppedAllTheSame)
{
    const QString pidFile = work.filePath("worker-pid");
    // An ignored signal stays ignored in the processes a shell starts, so the sleeping child does
    // not react to SIGTERM either.
    writeEngine("trap '' TERM\nsleep 300 &\necho $! > '" + pidFile.toUtf8() + "'\nwait");
    // Stop comes first because closing destroys the model, and no new one is made for a further
    // pass.
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closing the model" : "Stop");
        // Otherwise the id left by the first pass would end the wait below before the new engine
        // had started.
        QFile::remove(pidFile);
        model->separate(song, wholeSong());
        ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(pidFile) > 0; }, 20000));
        const int worker = fixtures::readPid(pidFile);
        if (closing) {
            model.reset();
            // Signal 0 sends nothing and only asks whether the process exists. Success right after
            // the reset means that the worker is still alive, so closing returned before the grace
            // was over.
            EXPECT_EQ(::kill(worker, 0), 0) << "closing waited for the engine to die";
        } else {
            model->cancelSeparation();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));
            EXPECT_EQ(model->message(), "Separation cancelled.");
        }
        // Polled through the event loop, so that whatever depends on it can go on while the grace
        // runs out.
        EXPECT_TRUE(QTest::qWaitFor([&] { return fixtures::waitUntilGone(worker); }, 20000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return stemsEntries().isEmpty(); }, 10000))
            << "no staging folder is left behind";
    }
}

TEST_F(SeparationRun, AStopBeforeTheEngineStartsCancelsTheRunAtOnce)
{
    writeEngine({});
    // The two take different ways to the engine: a whole song is handed over as it is, a passage
    // first needs a clip.
    for (const StemPractice& practice : {wholeSong(), passage(0, 1)}) {
        SCOPED_TRACE(practice.selection() ? "passage" : "whole song");
        model->separate(song, practice);
        // The event loop does not run between the two calls, so the Stop comes before any result
        // of the preparation can be handled. The script would succeed if it were started, and the
        // empty record below shows that it was not.
        model->cancelSeparation();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));
        EXPECT_EQ(model->message(), "Separation cancelled.");
        EXPECT_FALSE(model->cancelling());
        EXPECT_TRUE(engineArgs().isEmpty());
        EXPECT_TRUE(stemsEntries().isEmpty());
        EXPECT_TRUE(clips().isEmpty());
    }
}

TEST_F(SeparationRun, TheStatusLineFollowsTheEnginesNoteOnceASecond)
{
    // The start of three file names. The engine pauses at each of go1, go2 and go3 until the test
    // creates it, which lets the test decide when the note changes.
    const QByteArray go = work.filePath("go").toUtf8();
    // Three notes in turn: a valid one ending in a line break, one starting with the bytes 0xFF
    // 0xFE, which cannot occur in UTF-8, and an empty file.
    writeEngine("printf 'Separating drums…\\n' > \"$stage/.status\"\n"
                "while [ ! -e '" +
                go +
                "1' ]; do sleep 0.05; done\n"
                "printf '\\377\\376 broken' > \"$stage/.status\"\n"
                "while [ ! -e '" +
                go +
                "2' ]; do sleep 0.05; done\n"
                ": > \"$stage/.status\"\n"
                "while [ ! -e '" +
                go + "3' ]; do sleep 0.05; done\n");
    QSignalSpy messages(model.get(), &StemSeparationModel::messageChanged);
    model->separate(song, wholeSong());

    // The note whole, its line break included.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->message() == "Separating drums…\n"; }, 10000));
    const int published = messages.count();
    // Longer than the one second between two looks at the note, so at least one look falls inside
    // the wait.
    QTest::qWait(1300);
    EXPECT_EQ(messages.count(), published); // the same note is not published again

    for (const char* next : {"1", "2"}) {
        // Opening for writing creates the empty file the engine waits for; the temporary object
        // closes it at once.
        QFile(QString::fromUtf8(go + next)).open(QIODevice::WriteOnly);
        QTest::qWait(1300); // a tick over a note that is not UTF-8, then over an empty one
        EXPECT_EQ(model->message(), "Separating drums…\n");
    }
    QFile(QString::fromUtf8(go + "3")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));
    EXPECT_EQ(model->message(), "4 stems ready. Press Play to hear the mix.");

    const int elapsed = model->elapsedSeconds();
    // The three waits of 1.3 s above add up to 3.9 s while the engine ran, so at least three whole
    // seconds must have been counted.
    EXPECT_GE(elapsed, 3); // counted on while the engine ran
    QTest::qWait(1200);
    EXPECT_EQ(model->elapsedSeconds(), elapsed); // the display has ended
}

// Runs in which a function supplied by the test does the work instead of the engine script. The
// function works on another thread while the test steers it through the two atomics below.
class ServerRoadRun : public SeparationRun
{
protected:
    void SetUp() override
    {
        SeparationRun::SetUp();
        // The jobs copy the WAV input under the stem names, so the run has to expect WAV stems.
        model->setUseMP3(false);
    }
    // Wraps a job as a road that takes every layout. It checks the format and layout it is given
    // and sends one note before the job starts, which tests use as a sign that the work has begun.
    // The stop token is not looked at, so the job runs to its own end even after a Stop.
    StemSeparationModel::ServerRoad
    road(std::function<void(const QString& input, const QString& stage, const QStringList& names)> job)
    {
        StemSeparationModel::ServerRoad road;
        road.handles = [](StemLayout) { return true; };
        road.run = [job](const QString& input, const QString& stage, const QString& format,
                         const QString& layout, const QStringList& names, const std::optional<QString>&,
                         const std::function<void(const QString&)>& note, std::stop_token) {
            EXPECT_EQ(format, "wav");
            EXPECT_EQ(layout, "best4");
            note("Uploading…");
            job(input, stage, names);
        };
        // A negative figure stands for "nothing known yet" and is passed on as no value.
        road.startupProgress = [this] {
            return startup.load() < 0 ? std::nullopt : std::optional<double>(startup);
        };
        return road;
    }

    // A server that leaves every stem in the staging folder once `proceed` is set:
    // copies of the input, so each lasts as long as the song.
    StemSeparationModel::ServerRoad heldRoad()
    {
        return road([this](const QString& input, const QString& stage, const QStringList& names) {
            while (!proceed)
                std::this_thread::sleep_for(5ms);
            for (const QString& name : names)
                QFile::copy(input, stage + "/" + StemLayout::fileName(name, "wav"));
        });
    }

    // Starts below zero, so there is no start-up figure until a test sets one.
    std::atomic<double> startup{-1};
    // Keeps the job waiting while false, so a test can look at a run in progress for as long as it
    // needs.
    std::atomic<bool> proceed{false};
};

TEST_F(ServerRoadRun, AServerJobFillsTheStartUpAndEndsInTheSameSet)
{
    model->setServerRoad(heldRoad());
    // No engine in the tools: the server road does not need one.
    model->separate(song, passage(0, 1));
    EXPECT_EQ(model->serverFill(), 0.0);
    EXPECT_TRUE(model->fillSelection());

    ASSERT_TRUE(QTest::qWaitFor([&] { return model->message() == "Uploading…"; }, 10000));
    QTest::qWait(200);
    EXPECT_EQ(model->serverFill(), 0.0); // no start-up figure yet: the fill stays
    startup = 0.5;
    // The job is still held, so the run is going on and the fill has a value to read. With a
    // figure of 0.5 the fill must pass 0.49 and, by the next check, still be below 0.5: it nears
    // the figure without reaching it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return *model->serverFill() > 0.49; }, 10000));
    EXPECT_LT(*model->serverFill(), 0.5);
    startup = 1.0;
    // A figure of 1.0 is different: the fill reaches it exactly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->serverFill() == 1.0; }, 10000));

    proceed = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));
    EXPECT_EQ(model->message(), "4 stems ready. Press Play to hear the mix.");
    // No value, rather than 0 or 1, once the run is over.
    EXPECT_FALSE(model->serverFill().has_value());
    const QStringList entries = stemsEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(QSettings().value(lastKey).toString(), entries.first());
    EXPECT_FALSE(QFile::exists(model->outputFolder() + "/.status"));
}

TEST_F(ServerRoadRun, AStopAfterTheSetIsInPlaceDoesNotUndoIt)
{
    model->setServerRoad(heldRoad());
    model->separate(song, wholeSong(), [this] { ready = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->working(); }, 10000));

    // Without the event loop the run cannot publish, so the Stop lands after the move
    // and before the set is registered.
    proceed = true;
    QStringList placed;
    // Up to 2000 sleeps of 5 ms, so about 10 s at most. A plain sleep is needed here, as a Qt wait
    // would run the event loop and let the run finish before the Stop.
    for (int i = 0; i < 2000 && placed.isEmpty(); ++i) {
        std::this_thread::sleep_for(5ms);
        // The pattern does not match the staging folder, whose name starts with a dot, so a hit
        // means that the finished set has been moved into place.
        placed = QDir(stems.path()).entryList({"Local-*"}, QDir::Dirs);
    }
    ASSERT_EQ(placed.size(), 1);
    model->cancelSeparation();
    // The Stop is accepted and shown, yet the run still ends as a success: the callback is called,
    // the set is loaded and its name is stored.
    EXPECT_EQ(model->message(), "Stopping…");

    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));
    EXPECT_EQ(model->message(), "4 stems ready. Press Play to hear the mix.");
    EXPECT_TRUE(ready);
    EXPECT_FALSE(model->cancelling());
    EXPECT_EQ(model->outputFolder(), stems.filePath(placed.first()));
    EXPECT_EQ(model->stemFiles().size(), 4);
    EXPECT_EQ(QSettings().value(lastKey).toString(), placed.first());
}

TEST_F(ServerRoadRun, AServerFailureIsReportedAsACloudStop)
{
    // The exception leaves the job on its worker thread and has to arrive as the message of the
    // run, with its text placed after the words for a cloud stop.
    model->setServerRoad(road([](const QString&, const QString&, const QStringList&) {
        throw CloudFailure("The server refused the job.");
    }));
    ASSERT_TRUE(runToEnd(song, wholeSong()));
    EXPECT_EQ(model->message(), "Cloud separation stopped. The server refused the job.");
    EXPECT_FALSE(model->serverFill().has_value());
    EXPECT_TRUE(stemsEntries().isEmpty());
}

// The model with its own server client, switched on with a stored token, against a
// stand-in GPU server on this computer.
class GpuServerRun : public SeparationRun
{
protected:
    using Response = FakeGpuServer::Response;

    void SetUp() override
    {
        // The base comes first because it builds the model. The token goes into the in-memory
        // store, which as a member of the fixture is in place before this method runs.
        SeparationRun::SetUp();
        model->setUseMP3(false);
        StemServer::setPacing({20ms, {}});
        ASSERT_TRUE(StemServer::setToken(QStringLiteral("secret-token")));
        StemServer::setEnabled(true);
        useServer(gpu);
    }

    void TearDown() override
    {
        // The base closes the model first, while the server settings it may still need are in
        // force. These settings are static, so they are put back here or they would reach later
        // tests.
        SeparationRun::TearDown();
        StemServer::setEnabled(false);
        StemServer::setUrl({});
        StemServer::setPacing({});
    }

    // Points the settings at `server` and lets it accept the warm-up and the job.
    void useServer(FakeGpuServer& server)
    {
        // Replies set here are defaults. A test that wants another answer must set it after this
        // call.
        StemServer::setUrl(server.address());
        server.reply("POST", "/warmup", {200, "{}"});
        // The id contains a space on purpose: it has to be encoded when it becomes part of a path,
        // as in /jobs/job%207.
        server.reply("POST", "/jobs", {200, R"({"job": "job 7"})"});
    }

    // A zip archive with one FLAC stem for each given name, made from the song, so the stems are
    // as long as the run expects.
    QByteArray flacStems(const QStringList& names)
    {
        return fixtures::stemArchive(song, work.filePath("zip"), names, "flac");
    }

    ScopedMemorySecretStore keyring;
    FakeGpuServer gpu;
};

TEST_F(GpuServerRun, TheServersStemsBecomeACompleteSetInThePlayer)
{
    // Two answers that the job is not finished, then the archive, which makes three requests in
    // all.
    gpu.sequence("GET", "/jobs/",
                 {{202, R"({"state": "starting"})"},
                  {202, R"({"state": "running"})"},
                  {200, flacStems(StemLayout::fourNames()), "application/zip"}});
    double highestFill = 0;
    // The fill has no value any more when the run has ended, so its highest value is noted along
    // the way.
    const QMetaObject::Connection watch =
        QObject::connect(model.get(), &StemSeparationModel::serverFillChanged,
                         [&] { highestFill = std::max(highestFill, model->serverFill().value_or(0)); });
    const StemPractice practice("song.wav", std::nullopt, 100, 90, 0, 0);

    model->separate(song, practice, [this] { ready = true; });
    EXPECT_EQ(model->serverFill(), 0.0) << "the start-up fill begins with the run";
    ASSERT_TRUE(QTest::qWaitFor([this] { return !model->preparingInput(); }, 60000));
    // The connection refers to a local variable, so it is cut before the model can outlive that
    // variable.
    QObject::disconnect(watch);

    EXPECT_EQ(model->message(), "4 stems ready. Press Play to hear the mix.");
    EXPECT_TRUE(ready);
    EXPECT_GT(highestFill, 0) << "the fill followed the server's start-up";
    EXPECT_FALSE(model->serverFill().has_value());
    EXPECT_EQ(StemServer::startupProgress(), std::nullopt);

    // The set folder holds the stems and the record; the upload, the archive, the
    // unpack folder and the status note are gone with the staging folder.
    const QStringList entries = stemsEntries();
    ASSERT_EQ(entries.size(), 1);
    const QString id = entries.first();
    EXPECT_TRUE(QRegularExpression("^Local-" + uuid + "$").match(id).hasMatch()) << id.toStdString();
    const QString folder = stems.filePath(id);
    const QStringList inside = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(QSet<QString>(inside.begin(), inside.end()),
              QSet<QString>({"Bass.wav", "Drums.wav", "Other.wav", "Vocals.wav", "practice.json"}));
    EXPECT_EQ(StemPractice::read(folder), practice);
    EXPECT_EQ(QSettings().value(lastKey).toString(), id);
    for (const QString& name : StemLayout::fourNames()) {
        const QString path = folder + "/" + StemLayout::fileName(name, "wav");
        EXPECT_EQ(model->stemFiles().value(name), path);
        // libsndfile expects the structure zeroed before a file is opened for reading.
        SF_INFO info{};
        SNDFILE* sound = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        ASSERT_NE(sound, nullptr) << name.toStdString();
        // The mask leaves only the sample encoding and drops the container type.
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << "converted from the FLAC stems";
        sf_close(sound);
    }
    EXPECT_TRUE(model->mixer().trackErrors().isEmpty());

    const auto jobs = gpu.requests("POST", "/jobs");
    ASSERT_EQ(jobs.size(), 1);
    // FLAC is asked of the server even though the set is to be WAV; the stems are converted on
    // this side.
    EXPECT_EQ(jobs[0].target, "/jobs?layout=best4&format=flac");
    EXPECT_EQ(jobs[0].headers.value("authorization"), "Bearer secret-token");
    EXPECT_EQ(keyring->readsOffTheMainThread(), 0)
        << "a worker's keyring read waits for the main thread, which may be waiting for that worker";
    // One request for each scripted answer, and none after the archive has arrived.
    EXPECT_EQ(gpu.requests("GET", "/jobs/").size(), 3);
    // Only a stopped job is deleted on the server, not one that has delivered its stems.
    EXPECT_TRUE(gpu.requests("DELETE", "/").isEmpty());
}

TEST_F(GpuServerRun, StopWhileTheServerWorksDeletesTheJobOnce)
{
    int polls = 0;
    // The job never finishes by itself, so only the Stop can end this run.
    gpu.route("GET", "/jobs/", [&](const FakeGpuServer::Request&) {
        ++polls;
        return Response{202, R"({"state": "running"})"};
    });
    gpu.reply("DELETE", "/jobs/", {200, "{}"});

    model->separate(song, wholeSong());
    // A second request shows that the run is polling an existing job, so there is something on the
    // server to delete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return polls >= 2; }, 20000));
    EXPECT_TRUE(model->working());
    EXPECT_EQ(stemsEntries().size(), 1) << "the staging folder exists while the server works";
    model->cancelSeparation();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 20000));

    EXPECT_EQ(model->message(), "Separation cancelled.");
    EXPECT_FALSE(model->cancelling());
    EXPECT_FALSE(model->working());
    EXPECT_FALSE(model->serverFill().has_value());
    EXPECT_TRUE(stemsEntries().isEmpty());
    EXPECT_FALSE(QSettings().contains(lastKey));
    // The job's space appears as %20 in the path, and the request must carry the token like the
    // others.
    fixtures::expectOneCancel(gpu, "/jobs/job%207", "Bearer secret-token");
}

TEST_F(GpuServerRun, AFailingServerStopsTheRunWithItsOwnWords)
{
    // `script` replaces some of the default replies, so a case states only where its server
    // differs from a working one.
    struct Case {
        const char* name;
        std::function<void(FakeGpuServer&)> script;
        QString message;
    };
    // Drums and Other are both absent from this archive, but the expected message names Drums
    // alone.
    const QByteArray withoutDrums = flacStems({"vocals", "bass"});
    const Case cases[] = {
        {"token refused at the warm-up",
         [](FakeGpuServer& server) {
             server.reply("POST", "/warmup", {401, ""});
         },
         "Cloud separation stopped. The GPU server refused the access token. Check it in the GPU server "
         "settings."},
        {"job failed on the server",
         [](FakeGpuServer& server) {
             server.reply("GET", "/jobs/", {500, "out of GPU memory"});
         },
         "Cloud separation stopped. Server error 500: out of GPU memory"},
        {"a stem missing from the archive",
         [&](FakeGpuServer& server) {
             server.reply("GET", "/jobs/", {200, withoutDrums, "application/zip"});
         },
         "Cloud separation stopped. The server did not return a Drums stem."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so that no reply of an earlier case is still in force. It
        // lives until the end of the pass, after the run has finished with it.
        FakeGpuServer server;
        useServer(server);
        // Must follow useServer(), whose accepting reply to the warm-up would otherwise replace
        // the refusal of the first case.
        c.script(server);
        ASSERT_TRUE(runToEnd(song, wholeSong()));
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(ready);
        EXPECT_TRUE(stemsEntries().isEmpty()) << "the staging folder is removed with everything in it";
        EXPECT_FALSE(model->serverFill().has_value());
        EXPECT_FALSE(QSettings().contains(lastKey));
    }
}

} // namespace
