/*
 * Exercises stem export from the model's side: a four-stem set is opened, a fake save dialog
 * supplies the destination, and the tests check the status line and the files on disk. A plain
 * export copies the stem's file, while a practice export renders a WAV through the mixer's tempo,
 * pitch and volume. The answer has to be queued before the export is requested, because the dialog
 * is asked inside that call. The outcome arrives later through the event loop, so tests wait until
 * no stem is listed as exporting before they read the message.
 */
#include "audio/StemMixerHarness.h"
#include "separation/StemLayout.h"
#include "separation/StemSeparationModel.h"
#include "support/AudioFixtures.h"
#include "support/FakeFileChooser.h"
#include "support/FileFixtures.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace
{

// Compared as the whole remainder of the status line after the "Could not export" prefix, so a
// change of wording in the export code has to be made here too.
const QString refusal = "Choose a different name or folder to keep the loaded stem intact.";

// A four-stem MP3 set on disk, opened in a model whose save dialog is a fake.
class StemExport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The two source files stay in the root folder, outside "set", so the opened set holds
        // just the four named stems. Nothing is opened yet: tests call open() themselves, after
        // any changes to the folder.
        QDir(root.path()).mkdir("set");
        QDir(root.path()).mkdir("out");
        const QString wav = fixtures::write(path(".source.wav"), fixtures::sine(440, 0.5));
        const QString mp3 = fixtures::toMp3(wav, path(".source.mp3"));
        for (const QString& name : StemLayout::fourNames())
            ASSERT_TRUE(QFile::copy(mp3, setFile(StemLayout::fileName(name, "mp3"))));
        model.setFileChooser(chooser);
    }

    void open(bool withRecord)
    {
        // The record carries the song's name behind a UUID prefix. Proposed file names drop both
        // that prefix and the extension, so this one yields "My Song". It is saved before openSet
        // so that it is there when the set is read.
        if (withRecord) {
            StemPractice("3F2504E0-4F89-11D3-9A0C-0305E82C3301-My Song.mp3", std::nullopt, 120, 120, 0, 0)
                .save(path("set"));
        }
        ASSERT_TRUE(model.openSet(path("set")));
    }

    // Exports and waits for the outcome; the status line it ends with.
    QString exportAndWait(const QString& name, bool practice, const QString& destination)
    {
        // Queue the answer first: exportStem asks the dialog before it returns, and a fake without
        // an answer counts as a cancel.
        chooser->answerSave(destination);
        model.exportStem(name, practice);
        // qWaitFor keeps the event loop running, which the export needs to deliver its result. A
        // plain blocking wait would never see the list become empty.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model.exportingStems().isEmpty(); }, 20000));
        return model.exportMessage();
    }

    QString path(const QString& name) const { return QDir(root.path()).filePath(name); }
    QString setFile(const QString& name) const { return path("set/" + name); }

    // Members are destroyed in reverse order, so the model goes first and the folder last. Keep
    // the folder above the model, or its files would vanish while the model still exists.
    QTemporaryDir root;
    std::shared_ptr<FakeFileChooser> chooser = std::make_shared<FakeFileChooser>();
    StemSeparationModel model{manualEngineFactory()};
};

TEST_F(StemExport, ProposesTheSongAndStemNameAndCancelsQuietly)
{
    struct Case {
        bool withRecord;
        bool practice;
        QString proposed;
    };
    const Case cases[] = {
        {true, false, "My Song - Vocals.mp3"},
        {true, true, "My Song - Vocals - Practice.wav"},
        {false, false, "Vocals.mp3"},
        {false, true, "Vocals - Practice.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposed.toStdString());
        // The folder is shared by all four cases, so the record saved by an earlier one has to go
        // before the cases that expect a bare stem name.
        QFile::remove(setFile("practice.json"));
        open(c.withRecord);
        chooser->saveRequests.clear();
        model.exportStem("vocals",
                         c.practice); // the fake answers nothing: cancelled
        ASSERT_EQ(chooser->saveRequests.size(), 1);
        EXPECT_EQ(chooser->saveRequests[0].suggestedName, c.proposed);
        // The suffix follows the kind of export: a practice render is a WAV even though the stem
        // itself is an MP3.
        EXPECT_EQ(chooser->saveRequests[0].defaultSuffix, c.practice ? "wav" : "mp3");
        EXPECT_TRUE(model.exportingStems().isEmpty());
        // Cancelling is not reported as a failure, so the status line stays empty.
        EXPECT_EQ(model.exportMessage(), "");
    }

    chooser->saveRequests.clear();
    model.exportStem("flute", false); // no such stem: no dialog at all
    EXPECT_TRUE(chooser->saveRequests.isEmpty());
}

TEST_F(StemExport, CopiesTheStemAndReportsTheSavedName)
{
    open(true);
    EXPECT_EQ(exportAndWait("vocals", false, path("out/My Song - Vocals.mp3")), "Saved My Song - Vocals.mp3");
    // Equal bytes show that a plain export copies the file and does not encode it again.
    EXPECT_EQ(fixtures::readBytes(path("out/My Song - Vocals.mp3")),
              fixtures::readBytes(setFile("Vocals.mp3")));
    // The temporary name starts with a dot, so without QDir::Hidden a leftover would not be listed
    // and the check would pass regardless.
    EXPECT_TRUE(QDir(path("out")).entryList({".Gorvane-export-*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(StemExport, NeverOverwritesALoadedStem)
{
    open(false);
    // The link lies outside the set but leads to a loaded stem, so comparing path texts would not
    // be enough to protect it.
    QFile::link(setFile("Bass.mp3"), path("out/Bass link.mp3"));
    const QByteArray bass = fixtures::readBytes(setFile("Bass.mp3"));
    // Vocals are exported onto the bass file: the refusal covers the other stems of the set, not
    // just the one being exported.
    for (const QString& destination : {setFile("Bass.mp3"), path("out/Bass link.mp3")}) {
        SCOPED_TRACE(destination.toStdString());
        EXPECT_EQ(exportAndWait("vocals", false, destination), "Could not export vocals. " + refusal);
    }
    EXPECT_EQ(fixtures::readBytes(setFile("Bass.mp3")), bass);

    // A failing copy names its reason and leaves nothing at the destination.
    QFile::remove(setFile("Drums.mp3"));
    // The file is removed after the set was opened, so the model still knows the drums and the
    // export gets as far as the copy.
    const QString failed = exportAndWait("drums", false, path("out/Drums.mp3"));
    EXPECT_TRUE(failed.startsWith("Could not export drums. ")) << failed.toStdString();
    // The reason comes from the failing copy, so the test asks just that some text follows the
    // prefix.
    EXPECT_GT(failed.size(), QString("Could not export drums. ").size());
    EXPECT_FALSE(QFileInfo::exists(path("out/Drums.mp3")));
}

TEST_F(StemExport, AReadOnlyFileIsNotReplaced)
{
    open(false);
    const QString destination = path("out/Vocals.mp3");
    fixtures::writeBytes(destination, "an older take");
    // On POSIX systems a rename can replace a read-only file, since it needs write permission on
    // the folder and not on the file. The refusal therefore depends on an explicit look at the
    // file's permissions.
    ASSERT_EQ(::chmod(QFile::encodeName(destination).constData(), 0444), 0);
    for (const bool practice : {false, true}) {
        EXPECT_EQ(
            exportAndWait("vocals", practice, destination),
            QString::fromUtf8("Could not export vocals. The file “Vocals.mp3” is read-only. Choose another "
                              "name, or make the file writable first."));
    }
    EXPECT_EQ(fixtures::readBytes(destination), "an older take");
    EXPECT_EQ(QFileInfo(destination).permissions() &
                  (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
}

// A copy or a render that runs out of disk says so about the file the user chose,
// never about the hidden file it was made in, and leaves nothing behind.
TEST_F(StemExport, AFullDiskIsReportedForTheChosenFile)
{
    fixtures::SmallDisk disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    open(false);
    // The disk is filled after the set is open and before the first export, so the write at the
    // destination is what fails.
    disk.fill();
    struct Case {
        bool practice;
        const char* name;
        const char* reason;
    };
    // The copy's reason ends with a full stop and the render's is matched without one, because the
    // two failures come by different ways.
    const Case cases[] = {{false, "Vocals.mp3", "No space left on device."},
                          {true, "Vocals - Practice.wav", "No space left on device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString message = exportAndWait("vocals", c.practice, disk.filePath(c.name));
        EXPECT_TRUE(message.startsWith(
            QString::fromUtf8("Could not export vocals. The file “%1” couldn’t be saved.").arg(c.name)))
            << message.toStdString();
        EXPECT_TRUE(message.contains(c.reason)) << message.toStdString();
        EXPECT_FALSE(message.contains(".Gorvane-export-")) << message.toStdString();
        // Hidden entries are listed too, so both a partial destination and a leftover temporary
        // would show up beside the filler.
        EXPECT_EQ(QDir(disk.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"filler"});
    }
}

TEST_F(StemExport, RunsOneExportPerStemAtATime)
{
    open(false);
    chooser->answerSave(path("out/Vocals.mp3"));
    model.exportStem("vocals", false);
    EXPECT_EQ(model.exportingStems(), QSet<QString>({"vocals"}));
    EXPECT_EQ(model.exportMessage(), "Exporting vocals…");

    // The outcome only arrives through the event loop, so the first export is
    // still running here.
    model.exportStem("vocals", true);
    // The running export is keyed by stem name alone: a practice render of the vocals is turned
    // away while their copy runs, before any dialog is shown.
    EXPECT_EQ(chooser->saveRequests.size(), 1);
    chooser->answerSave(path("out/Bass.mp3"));
    model.exportStem("bass", false);
    EXPECT_EQ(chooser->saveRequests.size(), 2);
    EXPECT_EQ(model.exportingStems(), QSet<QString>({"vocals", "bass"}));

    ASSERT_TRUE(QTest::qWaitFor([&] { return model.exportingStems().isEmpty(); }, 20000));
    EXPECT_TRUE(QFileInfo::exists(path("out/Vocals.mp3")));
    EXPECT_TRUE(QFileInfo::exists(path("out/Bass.mp3")));
    // Either export may finish last, so the final message can name either file and just its start
    // is fixed.
    EXPECT_TRUE(model.exportMessage().startsWith("Saved ")) << model.exportMessage().toStdString();
}

TEST_F(StemExport, APlaybackCopyIsRenderedWhileItsOriginalIsCopied)
{
    open(false);
    // One second of WAV registered in place of the half-second MP3 beside it.
    const QString playback = setFile(".playback-0123abcd.wav");
    fixtures::write(playback, fixtures::sine(440, 1.0));
    model.registerStem(playback, "vocals");
    // The model keeps the set's own file as the original even after a playback copy takes over the
    // stem's name.
    EXPECT_EQ(model.originalStem("vocals"), setFile("Vocals.mp3"));
    EXPECT_EQ(model.originalStem("flute"), std::nullopt);

    EXPECT_EQ(exportAndWait("vocals", false, path("out/Vocals.mp3")), "Saved Vocals.mp3");
    EXPECT_EQ(fixtures::readBytes(path("out/Vocals.mp3")), fixtures::readBytes(setFile("Vocals.mp3")));

    // The practice render reads the playback copy at the player's tempo and the
    // stem's volume: 120 to 90 BPM stretches 44,100 frames to 58,800.
    model.mixer().setOriginalBPM(120);
    model.mixer().setTargetBPM(90);
    // Pitch is shifted along with the tempo to show that it does not alter the length. Rendering
    // the half-second MP3 instead would give only about 29,400 frames.
    model.mixer().setSemitones(2);
    model.mixer().setFineCents(-15);
    EXPECT_EQ(exportAndWait("vocals", true, path("out/Vocals - Practice.wav")),
              "Saved Vocals - Practice.wav");
    const fixtures::Audio slower = fixtures::read(path("out/Vocals - Practice.wav"));
    EXPECT_EQ(slower.frames(), 58800);
    EXPECT_EQ(slower.sampleRate, 44100);

    // At the original tempo and pitch only the volume changes the stem.
    model.mixer().setTargetBPM(120);
    model.mixer().setSemitones(0);
    model.mixer().setFineCents(0);
    model.mixer().setVolume(0.5f, "vocals");
    exportAndWait("vocals", true, path("out/Quiet.wav"));
    const fixtures::Audio quiet = fixtures::read(path("out/Quiet.wav"));
    ASSERT_EQ(quiet.frames(), 44100);
    // Takes absolute values so that the negative half of the wave counts as well.
    const auto peak = [](const fixtures::Audio& audio) {
        float most = 0;
        for (float sample : audio.samples)
            most = std::max(most, std::abs(sample));
        return most;
    };
    // A volume of 0.5 on a tone that peaks at 0.5 gives 0.25.
    EXPECT_NEAR(peak(quiet), 0.25f, 0.001f);
}

} // namespace
