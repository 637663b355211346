// The shipped engine script driven by the app's own engine runner, with the
// stems judged by the same check that a separation run applies before publishing.
#include "separation/CloudFailure.h"
#include "separation/EngineProcess.h"
#include "separation/StemLayout.h"
#include "separation/StemSetFiles.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <thread>

namespace
{

// dir must stay the first member, because members are initialised in order and the paths below are
// built from it.
class EngineRunner : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString stage = dir.filePath(QStringLiteral(".Local-run"));
    QString models = dir.filePath(QStringLiteral("LocalDemucs-v1"));
    EngineProcess engine;

    void SetUp() override
    {
        QDir().mkpath(stage);
        QDir().mkpath(models);
        // The tests dereference this optional; a fatal failure in SetUp keeps the test body from
        // running.
        ASSERT_TRUE(EngineProcess::engineScript().has_value());
    }
};

TEST_F(EngineRunner, EveryLayoutGivesStemsThatPassTheStemCheck)
{
    const QString song =
        fixtures::write(dir.filePath(QStringLiteral("song.wav")), fixtures::chord(0, false, 0, 1.5));
    struct Case {
        StemLayout layout;
        const char* ext;
    };
    for (const Case c :
         {Case{StemLayout::best4, "wav"}, Case{StemLayout::fast4, "mp3"}, Case{StemLayout::six, "mp3"}}) {
        const QString ext = QString::fromLatin1(c.ext);
        SCOPED_TRACE((c.layout.rawValue() + QLatin1Char(' ') + ext).toStdString());
        // Stems of the previous layout would otherwise still be there and could pass the check for
        // this one.
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        ASSERT_NO_THROW(engine.runEngine(*EngineProcess::engineScript(),
                                         {song, stage, ext, models, c.layout.rawValue()}, stage));
        EXPECT_TRUE(StemSetFiles::allValid(stage, c.layout.names(), ext));
        // A successful run must not leave the engine's log among the stems.
        EXPECT_FALSE(QFile::exists(stage + QStringLiteral("/.engine.log")));
    }
}

TEST_F(EngineRunner, AFailureReachesTheAppAsTheEnginesLastLine)
{
    const QString notAudio = dir.filePath(QStringLiteral("notes.wav"));
    QFile file(notAudio);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not audio at all\n");
    file.close();
    try {
        engine.runEngine(*EngineProcess::engineScript(), {notAudio, stage, "wav", models, "best4"}, stage);
        FAIL() << "the run must fail";
    } catch (const CloudFailure& failure) {
        // The whole text is compared, so any other engine output mixed into the message would fail
        // the test.
        EXPECT_EQ(failure.detail(),
                  QStringLiteral(
                      "Could not read the song. The file “notes.wav” isn’t in a readable audio format."));
    }
}

TEST_F(EngineRunner, TerminateCancelsARunningSeparation)
{
    // Long enough that the stop always arrives while the separator works.
    const QString song = fixtures::write(dir.filePath(QStringLiteral("long.wav")), fixtures::sine(220, 60.0));
    // runEngine() blocks this thread until the engine ends, so the stop has to come from a second
    // one.
    std::thread stopper([&] {
        const QString status = stage + QStringLiteral("/.status");
        // The status file shows that the engine is at work in the stage. If it does not appear
        // within about 20 seconds, terminate() is called all the same, so the wait cannot go on
        // for ever.
        for (int waited = 0; waited < 20000 && !QFile::exists(status); waited += 10)
            QThread::msleep(10);
        engine.terminate();
    });
    try {
        engine.runEngine(*EngineProcess::engineScript(), {song, stage, "wav", models, "six"}, stage);
        // A std::thread destroyed while still joinable ends the whole program, so the thread is
        // joined before FAIL() returns, and likewise first thing in the handler.
        stopper.join();
        FAIL() << "the run must be cancelled";
    } catch (const AppError& error) {
        stopper.join();
        // A stop the user asked for must be distinguishable from a failed run.
        EXPECT_TRUE(error.isCancellation()) << error.message().toStdString();
    }
    // A cancelled run must leave no stem under its final name, where it could be taken for a
    // finished one.
    for (const QString& name : StemLayout::sixNames())
        EXPECT_FALSE(
            QFile::exists(stage + QLatin1Char('/') + StemLayout::fileName(name, QStringLiteral("wav"))));
}

} // namespace
