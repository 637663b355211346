// A separation on this computer through the app's own road (the separation model,
// its engine runner, the shipped engine and separator), with a Demucs model in the
// model folder and with none to be had.
#include "audio/StemMixerHarness.h"
#include "platform/AppPaths.h"
#include "separation/StemLayout.h"
#include "separation/StemSeparationModel.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace
{

// Runs whole separations against temporary folders and checks the closing message and what ends up
// in the output folder. SetUp points the application paths at fresh folders, builds the model and
// writes a generated song. Each test then settles what the model folder holds and calls
// separate(), which starts the work and waits for it, so that folder has to be prepared before the
// call.
class LocalSeparation : public ::testing::Test
{
protected:
    QTemporaryDir stems, data, work;
    // Built from `data`, so it has to stay declared after it. The folder itself does not exist
    // until a test creates it.
    QString models = data.filePath("LocalDemucs-v1");
    std::unique_ptr<StemSeparationModel> model;
    QString song;

    void SetUp() override
    {
        AppPaths::setStemsDirectory(stems.path());
        AppPaths::setDataDirectory(data.path());
        model = std::make_unique<StemSeparationModel>(manualEngineFactory());
        model->setLayout(StemLayout::fast4);
        song = fixtures::write(work.filePath("song.wav"), fixtures::sine(220, 1.0));
    }

    void TearDown() override
    {
        // The model goes first, so it never lives on after the paths are reset.
        model.reset();
        AppPaths::setStemsDirectory({});
        AppPaths::setDataDirectory({});
    }

    void separate()
    {
        bool ready = false;
        model->separate(song, StemPractice("song.wav", std::nullopt, 100, 100, 0, 0), [&] { ready = true; });
        // qWaitFor keeps the event loop turning while it waits, for at most two minutes.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->preparingInput(); }, 120000));
        EXPECT_TRUE(ready) << model->message().toStdString();
        EXPECT_EQ(model->completedStems(), 4);
        // The set holds the stems and the record, not the engine's notes.
        const QStringList inside =
            QDir(model->outputFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Four stems and one record make five; hidden entries are listed too, so a leftover dot
        // file fails the check.
        EXPECT_EQ(inside.size(), 5) << inside.join(' ').toStdString();
    }
};

TEST_F(LocalSeparation, TheModelInTheModelFolderSplitsTheSong)
{
    QDir().mkpath(models);
    QFile yaml(models + "/htdemucs.yaml");
    ASSERT_TRUE(yaml.open(QIODevice::WriteOnly));
    yaml.write("models: [small4_f32]\n");
    yaml.close();
    ASSERT_TRUE(QFile::copy(QStringLiteral(QM_DEMUCS_FIXTURES "/small4_f32.th"), models + "/small4_f32.th"));
    separate();
    EXPECT_EQ(model->message(), "4 stems ready. Press Play to hear the mix.");
}

TEST_F(LocalSeparation, WithNoModelAndNoServerTheMessageSaysWhyTheBuiltInSeparatorWasUsed)
{
    separate();
    EXPECT_EQ(model->message(),
              "4 stems ready. Press Play to hear the mix. Could not download the separation "
              "model (the download server could not be reached); the next separation will try "
              "again. These stems are from the built-in separator.");
}

} // namespace
