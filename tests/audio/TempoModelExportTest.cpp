// The song player's practice export: the save dialog, the render at the practice
// tempo, the converter, and what is left on disk when it fails.
#include "audio/TempoModel.h"
#include "platform/AppPaths.h"
#include "platform/AudioFile.h"
#include "platform/MediaConverter.h"
#include "platform/TemporaryClaim.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "support/AudioFixtures.h"
#include "support/FakeFileChooser.h"
#include "support/FakeTools.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace
{

constexpr double songSeconds = 2;
constexpr double songRate = 44100;

QByteArray readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

class TempoModelExport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The system's temporary folder is redirected so the test sees every file
        // the export leaves there.
        previousTemp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        QDir().mkpath(tools());
        AppPaths::setToolsDirectory(tools());
        AppPaths::setDataDirectory(data.path());

        song = fixtures::write(dir.filePath("My Song.wav"), fixtures::sine(440, songSeconds, songRate, 1));
        TempoModel::Analysis analysis;
        analysis.estimateKey = [](const QString&) { return SongKeyEstimate(SongKey(0, false)); };
        analysis.estimateBPM = [](const QString&) { return 100.0; };
        analysis.makeWaveform = [](const QString&, int) {
            TempoAnalysis::Waveform waveform;
            waveform.peaks.assign(64, 0.5f);
            waveform.durationSeconds = songSeconds;
            return waveform;
        };
        // A manual output is no device: the export keeps the song's rate, in stereo.
        const auto makeEngine = [] {
            return std::make_unique<AudioEngine>(std::make_unique<ManualOutput>(AudioFormat{48000, 2}));
        };
        model = std::make_unique<TempoModel>(TempoModel::Services{analysis, chooser, makeEngine, {}});
        model->load(song);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 10000));
        ASSERT_EQ(model->sourceBPM(), 100);
    }

    void TearDown() override
    {
        model.reset();
        AppPaths::setToolsDirectory({});
        AppPaths::setDataDirectory({});
        MediaConverter::setSystemPath({});
        qputenv("TMPDIR", previousTemp);
    }

    QString tools() const { return dir.filePath("Tools"); }

    // Exports to `name` in the test folder and waits for the outcome.
    QString exportTo(const QString& name)
    {
        chooser->answerSave(name.isEmpty() ? QString() : dir.filePath(name));
        model->exportPractice();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 60000));
        return model->status();
    }

    // Everything in the test folder apart from the song and the tools, hidden files
    // included, plus everything in the temporary folder.
    QStringList leftovers() const
    {
        QStringList names =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll("My Song.wav");
        names.removeAll("Tools");
        for (const QString& name :
             QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
            names << "temp/" + name;
        names.sort();
        return names;
    }

    QTemporaryDir dir;
    QTemporaryDir temp;
    QTemporaryDir mounts;
    QTemporaryDir data;
    QByteArray previousTemp;
    QString song;
    std::shared_ptr<FakeFileChooser> chooser = std::make_shared<FakeFileChooser>();
    std::unique_ptr<TempoModel> model;
};

TEST_F(TempoModelExport, AWavExportRendersThePracticeTempoAndReplacesTheChosenFile)
{
    writeText(dir.filePath("take.wav"), "an older take");
    model->setTargetBPM(50); // half speed
    model->setSemitones(0);
    chooser->answerSave(dir.filePath("take.wav"));
    model->exportPractice();
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->status(), QString::fromUtf8("Exporting WAV…"));
    model->setTargetBPM(200); // too late: the export keeps the settings it started with
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 60000));

    EXPECT_EQ(model->status(), "Exported: take.wav");
    ASSERT_EQ(chooser->saveRequests.size(), 1);
    EXPECT_EQ(chooser->saveRequests[0].suggestedName, "My Song - Quillmarsh.wav");
    AudioFile file = AudioFile::openForReading(dir.filePath("take.wav"));
    EXPECT_EQ(file.sampleRate(), songRate);
    EXPECT_EQ(file.channels(), 2);
    EXPECT_EQ(file.sampleFormat(), AudioFile::SampleFormat::pcm24);
    EXPECT_EQ(file.frames(), int64_t(songSeconds * songRate / 0.5 + 2 * songRate));
    EXPECT_EQ(leftovers(), QStringList{"take.wav"});
}

TEST_F(TempoModelExport, OnlyWavAiffAndMp3AreWrittenAndCancelIsSilent)
{
    model->setStatus("before");
    EXPECT_EQ(exportTo(""), "before") << "cancel";
    EXPECT_EQ(exportTo("take.flac"), "Choose WAV, AIFF, or MP3.");
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(leftovers().isEmpty());

    TempoModel empty(TempoModel::Services{{}, chooser, {}, {}});
    const auto asked = chooser->saveRequests.size();
    empty.exportPractice();
    EXPECT_EQ(chooser->saveRequests.size(), asked) << "no song, no dialog";
}

TEST_F(TempoModelExport, TheConverterMakesAiffAndMp3)
{
    MediaConverter::setSystemPath("/usr/bin/ffmpeg"); // no converter among the tools
    EXPECT_EQ(exportTo("take.aiff"), "Exported: take.aiff");
    AudioFile aiff = AudioFile::openForReading(dir.filePath("take.aiff"));
    EXPECT_EQ(aiff.sampleFormat(), AudioFile::SampleFormat::pcm24);
    EXPECT_EQ(aiff.frames(), int64_t((songSeconds + 2) * songRate));
    aiff.close();

    chooser->answerSave(dir.filePath("take.MP3"));
    model->exportPractice();
    EXPECT_EQ(model->status(), QString::fromUtf8("Exporting MP3…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 60000));
    EXPECT_EQ(model->status(), "Exported: take.MP3");
    const fixtures::Audio mp3 = fixtures::read(dir.filePath("take.MP3"));
    EXPECT_NEAR(double(mp3.frames()) / mp3.sampleRate, songSeconds + 2, 0.1);
    EXPECT_EQ(leftovers(), (QStringList{"take.MP3", "take.aiff"}));
}

TEST_F(TempoModelExport, TheConverterIsRunWithTheFormatsArguments)
{
    // Records its arguments, then converts as the real one does.
    fixtures::writeScript(tools() + "/ffmpeg", "printf '%s\\n' \"$@\" > \"" +
                                                   QFile::encodeName(dir.filePath("args")) +
                                                   "\"\nexec /usr/bin/ffmpeg \"$@\"");
    struct Case {
        const char* name;
        QStringList codec;
    };
    const Case cases[] = {
        {"take.aif", {"-codec:a", "pcm_s24be"}},
        {"take.mp3", {"-codec:a", "libmp3lame", "-b:a", "320k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exportTo(c.name), QStringLiteral("Exported: ") + c.name);
        EXPECT_NEAR(AudioFile::openForReading(dir.filePath(c.name)).durationSeconds(), songSeconds + 2, 0.01);
        QStringList args = QString::fromUtf8(readText(dir.filePath("args"))).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(args.size(), 7 + c.codec.size());
        EXPECT_EQ(args.mid(0, 5), (QStringList{"-hide_banner", "-loglevel", "error", "-y", "-i"}));
        // The render goes to a UUID-named WAV in the temporary folder, the converter
        // to a hidden file beside the chosen one, which only then takes its place.
        EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                           QRegularExpression::escape(temp.path()) + "/[0-9A-F-]{36}\\.wav"))
                        .match(args[5])
                        .hasMatch())
            << args[5].toStdString();
        EXPECT_EQ(args.mid(6, c.codec.size()), c.codec);
        EXPECT_TRUE(args.last().startsWith(dir.filePath(QStringLiteral(".") + c.name)));
        EXPECT_TRUE(args.last().endsWith(QFileInfo(c.name).suffix()));
        QFile::remove(dir.filePath("args"));
        QFile::remove(dir.filePath(c.name));
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
    }
}

TEST_F(TempoModelExport, AFailedConversionReportsWhyAndLeavesTheOldFile)
{
    writeText(dir.filePath("take.mp3"), "an older take");
    const QByteArray long400(400, 'e');
    struct Case {
        const char* name;
        QByteArray script; // empty: no converter anywhere
        QString status;
    };
    const Case cases[] = {
        {"missing", "", "Export failed: Bundled FFmpeg is unavailable."},
        {"silent failure", "exit 1", "Export failed: Audio conversion failed."},
        {"its own words", "echo \"Unknown encoder 'libmp3lame'\" >&2\nexit 1",
         "Export failed: Unknown encoder 'libmp3lame'"},
        {"cut to 350 characters", "printf '" + long400 + "' >&2\nexit 1",
         "Export failed: " + QString(350, QLatin1Char('e'))},
        {"not UTF-8", "printf '\\377\\376 broken' >&2\nexit 1", "Export failed: Audio conversion failed."},
        {"half a file, then a crash", "for last; do :; done\necho partial > \"$last\"\nkill -9 $$",
         "Export failed: Audio conversion failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(tools() + "/ffmpeg");
        if (c.script.isEmpty())
            MediaConverter::setSystemPath(dir.filePath("nowhere/ffmpeg"));
        else
            fixtures::writeScript(tools() + "/ffmpeg", c.script);
        EXPECT_EQ(exportTo("take.mp3"), c.status);
        EXPECT_EQ(readText(dir.filePath("take.mp3")), "an older take");
        EXPECT_EQ(leftovers(), QStringList{"take.mp3"});
        MediaConverter::setSystemPath({});
    }
}

// ffmpeg reports a failed write of the file's end ("Error writing trailer … No
// space left on device") and still exits 0. The stand-in converts as the real one
// does, then cuts the end off its output and does the same.
TEST_F(TempoModelExport, AConverterThatExitsZeroAfterAFailedWriteNeverReplacesTheFile)
{
    struct Case {
        const char* name;
        const char* cut;     // bytes taken off the end
        QByteArray complain; // what it prints
        QString status;
    };
    const Case cases[] = {
        {"take.mp3", "40000", "echo \"Error writing trailer of $last: No space left on device\" >&2",
         QString::fromUtf8("Export failed: The file “take.mp3” couldn’t be saved. Error writing trailer of "
                           "take.mp3: No space left on device")},
        {"take.aiff", "20000", ":",
         QString::fromUtf8("Export failed: The file “take.aiff” couldn’t be saved. The converted audio is "
                           "incomplete.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir.filePath(c.name), "an older take");
        fixtures::writeScript(tools() + "/ffmpeg",
                              QByteArray("for last; do :; done\n/usr/bin/ffmpeg \"$@\" || exit 1\n"
                                         "truncate -s -") +
                                  c.cut + " \"$last\"\n" + c.complain + "\nexit 0");
        EXPECT_EQ(exportTo(c.name), c.status);
        EXPECT_EQ(readText(dir.filePath(c.name)), "an older take");
        EXPECT_EQ(leftovers(), QStringList{c.name});
        QFile::remove(dir.filePath(c.name));
    }
}

// The hidden file beside the chosen one and the render in the temporary folder are
// claimed while the export runs, so that a start after a crash removes them.
TEST_F(TempoModelExport, ItsWorkingFilesAreClaimedWhileItRuns)
{
    const QString running = dir.filePath("running");
    const QString go = dir.filePath("go");
    fixtures::writeScript(tools() + "/ffmpeg", "touch '" + QFile::encodeName(running) + "'\nwhile [ ! -e '" +
                                                   QFile::encodeName(go) + "' ]; do sleep 0.05; done\n" +
                                                   "exec /usr/bin/ffmpeg \"$@\"");
    chooser->answerSave(dir.filePath("take.mp3"));
    model->exportPractice();
    ASSERT_TRUE(fixtures::waitForFile(running));
    const QStringList claimed = TemporaryClaim::claimedPaths();
    ASSERT_EQ(claimed.size(), 2);
    const auto claimedUnder = [&](const QString& start) {
        return std::count_if(claimed.begin(), claimed.end(),
                             [&](const QString& p) { return p.startsWith(start); });
    };
    EXPECT_EQ(claimedUnder(dir.filePath(".take.mp3.")), 1) << claimed.join(", ").toStdString();
    EXPECT_EQ(claimedUnder(temp.path() + "/"), 1) << claimed.join(", ").toStdString();

    QFile::remove(running);
    writeText(go, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 60000));
    EXPECT_EQ(model->status(), "Exported: take.mp3");
    EXPECT_TRUE(TemporaryClaim::claimedPaths().isEmpty());
    QFile::remove(go);
    EXPECT_EQ(leftovers(), QStringList{"take.mp3"});
}

TEST_F(TempoModelExport, AReadOnlyFileIsNotReplaced)
{
    MediaConverter::setSystemPath("/usr/bin/ffmpeg");
    for (const char* name : {"take.wav", "take.mp3"}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(name);
        writeText(path, "an older take");
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
        EXPECT_EQ(exportTo(name),
                  QString::fromUtf8("Export failed: The file “%1” is read-only. Choose another "
                                    "name, or make the file writable first.")
                      .arg(name));
        EXPECT_EQ(readText(path), "an older take");
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
                  QFile::Permissions());
        EXPECT_EQ(leftovers(), QStringList{name});
        QFile::remove(path);
    }
}

// A real converter and a real full disk: whatever the converter's exit status, the
// user's old file stays and the message names it, never the hidden working file.
TEST_F(TempoModelExport, AFullDiskNeverCostsTheOldFile)
{
    fixtures::SmallDisk disk(128 * 1024, mounts.path());
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    MediaConverter::setSystemPath("/usr/bin/ffmpeg");
    for (const char* name : {"take.wav", "take.mp3", "take.aiff"}) {
        SCOPED_TRACE(name);
        const QString path = disk.filePath(name);
        writeText(path, "an older take");
        chooser->answerSave(path);
        model->exportPractice();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 60000));
        const QString status = model->status();
        // The converter's own words when it admits the failure, ours when it does not.
        EXPECT_TRUE(status.startsWith("Export failed: ") && status.contains(name)) << status.toStdString();
        EXPECT_FALSE(status.contains("." + QString::fromUtf8(name))) << status.toStdString();
        EXPECT_EQ(readText(path), "an older take");
        EXPECT_EQ(QDir(disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{name});
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
        QFile::remove(path);
    }
}

// Names up to the system's 255 bytes are the user's to choose; the hidden working
// name beside them must make do with what is left.
TEST_F(TempoModelExport, ANameAsLongAsTheSystemAllowsIsExported)
{
    MediaConverter::setSystemPath("/usr/bin/ffmpeg");
    struct Case {
        const char* what;
        QString name;
    };
    // "é" takes two bytes: the hidden name must not be cut inside one.
    const Case cases[] = {
        {"244 bytes", QString(240, QLatin1Char('a')) + ".wav"},
        {"255 bytes", QString(251, QLatin1Char('b')) + ".wav"},
        {"255 bytes in two-byte letters", "x" + QString(125, QChar(0xE9)) + ".wav"},
        {"255 bytes through the converter", QString(251, QLatin1Char('c')) + ".mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(QFile::encodeName(c.name).size(), 255);
        EXPECT_EQ(exportTo(c.name), "Exported: " + c.name);
        EXPECT_TRUE(AudioFile::openForReading(dir.filePath(c.name)).frames() > 0);
        EXPECT_EQ(leftovers(), QStringList{c.name});
        QFile::remove(dir.filePath(c.name));
    }
}

// The song's header claims 2,147,483,647 Hz: the render refuses it instead of
// writing a two-second tail of billions of frames.
TEST_F(TempoModelExport, ASongThatLiesAboutItsSampleRateIsNotRendered)
{
    fixtures::setWavSampleRate(song, 2147483647);
    EXPECT_EQ(exportTo("take.wav"),
              QString::fromUtf8("Export failed: The file “My Song.wav” isn’t in a readable audio format."));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(", ").toStdString();
}

TEST_F(TempoModelExport, AFailedRenderLeavesTheChosenPlaceAsItWas)
{
    // The chosen name is taken by a folder: the finished render cannot replace it.
    QDir().mkpath(dir.filePath("take.wav/inside"));
    EXPECT_EQ(exportTo("take.wav"),
              QString::fromUtf8("Export failed: The file “take.wav” couldn’t be saved."));
    EXPECT_TRUE(QFileInfo(dir.filePath("take.wav/inside")).isDir());
    EXPECT_EQ(leftovers(), QStringList{"take.wav"});

    // The song went away after loading.
    writeText(dir.filePath("kept.wav"), "an older take");
    QFile::remove(song);
    const QString status = exportTo("kept.wav");
    EXPECT_TRUE(status.startsWith("Export failed: ")) << status.toStdString();
    EXPECT_EQ(readText(dir.filePath("kept.wav")), "an older take");
    EXPECT_EQ(leftovers(), (QStringList{"kept.wav", "take.wav"}));
}

} // namespace
