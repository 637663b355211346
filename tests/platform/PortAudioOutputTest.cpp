#include "platform/audio/PortAudioOutput.h"
#include "platform/AppError.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/PlayerNode.h"
#include "support/AudioFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

// Run in a child process by the test below, where no sound server is reachable:
// the engine must fail to start with a clear text.
TEST(PortAudioOutput, DISABLED_StartWithoutADevice)
{
    AudioEngine engine;
    try {
        engine.start();
        std::printf("started\n");
    } catch (const AppError& error) {
        std::printf("failed: %s\n", error.message().toUtf8().constData());
    }
    std::fflush(stdout);
}

TEST(PortAudioOutput, WithoutADeviceStartingFailsWithAClearTextAndNeitherCrashesNorHangs)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("JACK_DEFAULT_SERVER", "qm-no-such-server");
    env.insert("JACK_NO_START_SERVER", "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(
        QCoreApplication::applicationFilePath(),
        {"--gtest_also_run_disabled_tests", "--gtest_filter=PortAudioOutput.DISABLED_StartWithoutADevice"});
    ASSERT_TRUE(child.waitForFinished(30000)) << "starting the output hung";
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    if (!QDir("/proc/asound").exists()) {
        // No sound card at all: nothing to open.
        EXPECT_TRUE(out.contains("failed: No audio output device is available.")) << out.toStdString();
    } else {
        // A machine with a card may still play; if not, the text says why.
        EXPECT_TRUE(out.contains("started") || out.contains("failed: The audio output")) << out.toStdString();
    }
}

// Against a real paced device: JACK's dummy driver, which ./test starts. Outside
// ./test the test is skipped when no device can be started.
TEST(PortAudioOutput, PlaysAboutOneSecondOfAudioPerSecond)
{
    const bool jackExpected = qEnvironmentVariableIsSet("QM_JACK_SERVER");
    QTemporaryDir dir;
    const auto tone = fixtures::sine(440, 3.0);
    const QString path = fixtures::write(dir.filePath("tone.wav"), tone);

    AudioEngine engine;
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    engine.connect(player, engine.mainMixerNode(), AudioFormat{44100, 2});
    std::atomic<bool> consumed{false};
    player->scheduleSegment(path, 0, tone.frames(), std::nullopt, CompletionType::dataConsumed,
                            [&] { consumed = true; });
    try {
        engine.start();
    } catch (const AppError& error) {
        if (jackExpected)
            FAIL() << "the JACK dummy server was started but the output failed: "
                   << error.message().toStdString();
        GTEST_SKIP() << "no sound device: " << error.message().toStdString();
    }
    player->play();

    const auto sample = [&] {
        for (int i = 0; i < 200; ++i) {
            if (auto render = player->lastRenderTime())
                if (auto time = player->playerTime(*render); time && time->sampleTime > 0)
                    return *time;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return AudioTime{};
    };
    const AudioTime first = sample();
    ASSERT_GT(first.sampleTime, 0) << "the device never pulled any audio";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const AudioTime second = sample();
    const double seconds = HostClock::secondsForTicks(second.hostTime - first.hostTime);
    const double played = double(second.sampleTime - first.sampleTime) / 44100.0;
    EXPECT_GT(seconds, 0.8);
    // Paced, not free-running and not stalled: a loaded machine can hold the dummy
    // driver back by a good fraction, so only a coarse band is asked for.
    EXPECT_GT(played / seconds, 0.5) << played << " s of audio in " << seconds << " s";
    EXPECT_LT(played / seconds, 1.5) << played << " s of audio in " << seconds << " s";
    EXPECT_GT(engine.output().latencySeconds(), 0.0);
    EXPECT_FALSE(consumed.load()); // three seconds of audio are not used up in one

    player->stop();
    engine.stop();
}

} // namespace
