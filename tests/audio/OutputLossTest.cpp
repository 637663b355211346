// A sound device that goes away under a playing song and stems: a JACK dummy
// server of the test's own, stopped by its process id during playback and started
// again.
#include "audio/OutputWatch.h"
#include "audio/StemMixer.h"
#include "audio/TempoModel.h"
#include "support/AudioFixtures.h"
#include "support/SongPlayerServices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>

namespace
{

class JackServer
{
public:
    explicit JackServer(QString name) : serverName(std::move(name)) {}
    ~JackServer() { stop(); }

    bool start()
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(QProcess::nullDevice());
        // The server goes with this process, however it ends.
        process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start("jackd",
                      {"-n", serverName, "--no-realtime", "-d", "dummy", "-r", "44100", "-p", "512"});
        if (!process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor(
                   [&] {
                       return QProcess::execute("jack_lsp", {"-s", serverName}) == 0 ||
                              process.state() == QProcess::NotRunning;
                   },
                   10000) &&
               process.state() == QProcess::Running;
    }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

private:
    QString serverName;
    QProcess process;
};

// Milliseconds a call takes.
template <typename F> qint64 timed(F call)
{
    QElapsedTimer clock;
    clock.start();
    call();
    return clock.elapsed();
}

// Run in a child process by the test below, whose environment points the sound
// library at a server of this test's own: a library session that has lost its
// server cannot be used again in that process.
TEST(OutputLoss, DISABLED_PlayersStopWhereTheSoundStoppedAndStayResponsive)
{
    JackServer server(qEnvironmentVariable("JACK_DEFAULT_SERVER"));
    ASSERT_TRUE(server.start());
    QTemporaryDir dir;
    const QString song = fixtures::write(dir.filePath("song.wav"), fixtures::sine(440, 20.0));

    TempoModel model(songPlayerServices(20.0, 100.0));
    model.load(song);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 5000));
    StemMixer stems;
    stems.load(fixtures::write(dir.filePath("bass.wav"), fixtures::sine(110, 20.0)), "bass");

    model.play();
    stems.play();
    ASSERT_TRUE(model.playing()) << model.status().toStdString();
    ASSERT_TRUE(stems.isPlaying()) << stems.playbackError().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model.heardPlayhead(0).value_or(0) > 1.0 && stems.position() > 1.0; }, 10000));

    const double songAtLoss = *model.heardPlayhead(0);
    const double stemsAtLoss = stems.position();
    server.stop();

    // Both notice within a bound, park where the sound stopped and say why.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model.playing() && !stems.isPlaying(); }, 5000));
    EXPECT_EQ(model.status(), OutputWatch::lostText);
    EXPECT_EQ(stems.playbackError(), OutputWatch::lostText);
    EXPECT_GE(model.playhead(), songAtLoss - 0.05);
    EXPECT_LT(model.playhead(), songAtLoss + 1.0);
    EXPECT_GE(stems.cue(), stemsAtLoss - 0.05);
    EXPECT_LT(stems.cue(), stemsAtLoss + 1.0);

    // Every call returns at once while no device is there.
    EXPECT_LT(timed([&] { model.play(); }), 3000) << model.status().toStdString();
    EXPECT_LT(timed([&] { model.stop(); }), 3000);
    EXPECT_LT(timed([&] { stems.play(); }), 3000);
    EXPECT_LT(timed([&] { stems.stop(); }), 3000);
    EXPECT_FALSE(model.playing());

    // With the server back, the next play returns at once too, and either plays or
    // says in the status line why it cannot.
    ASSERT_TRUE(server.start());
    EXPECT_LT(timed([&] { model.play(); }), 3000);
    if (model.playing()) {
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return model.heardPlayhead(0).value_or(0) > model.playhead() + 0.2; }, 5000));
        std::printf("replayed\n");
    } else {
        EXPECT_TRUE(model.status().startsWith("Playback failed: ")) << model.status().toStdString();
        std::printf("reopen failed: %s\n", model.status().toUtf8().constData());
    }
    EXPECT_LT(timed([&] { model.stop(); }), 3000);
    // Quitting with a stream left to the device's worker must not hang either.
}

TEST(OutputLoss, APlayerWhoseDeviceGoesAwayStopsWhereTheSoundStoppedAndStaysResponsive)
{
    if (QStandardPaths::findExecutable("jackd").isEmpty())
        GTEST_SKIP() << "no JACK server to take away";
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("JACK_DEFAULT_SERVER", QString("qm-lost-%1").arg(QCoreApplication::applicationPid()));
    env.insert("JACK_NO_START_SERVER", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=OutputLoss.DISABLED_PlayersStopWhereTheSoundStoppedAndStayResponsive"});
    const bool finished = child.waitForFinished(90000);
    const QString out = QString::fromUtf8(child.readAll());
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    ASSERT_TRUE(finished) << "the player hung\n" << out.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

} // namespace
