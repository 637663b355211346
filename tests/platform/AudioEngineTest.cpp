#include "platform/audio/AudioEngine.h"
#include "platform/AudioFile.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/PlayerNode.h"
#include "support/AudioFixtures.h"
#include "support/PulledOutput.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

constexpr double rate = 44100;
const AudioFormat stereo{rate, 2};

// An engine on a manual output with one player feeding the main mixer directly.
struct Rig {
    ManualOutput* output = nullptr;
    std::unique_ptr<AudioEngine> engine;
    std::shared_ptr<PlayerNode> player = std::make_shared<PlayerNode>();

    Rig()
    {
        auto manual = std::make_unique<ManualOutput>(stereo);
        output = manual.get();
        engine = std::make_unique<AudioEngine>(std::move(manual));
        engine->attach(player);
        engine->connect(player, engine->mainMixerNode(), stereo);
        engine->start();
    }

    std::vector<float> render(int64_t frames, int channel = 0)
    {
        AudioBuffer buffer = output->render(frames);
        EXPECT_EQ(buffer.frameLength(), frames);
        return std::vector<float>(buffer.channel(channel), buffer.channel(channel) + buffer.frameLength());
    }
};

// The ramp fixture stores frame / frames in every sample; this reads it back.
int64_t rampFrame(float value, int64_t frames)
{
    return std::llround(double(value) * double(frames));
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, int64_t>> events;
    const ManualOutput* output = nullptr;

    CompletionHandler note(std::string what)
    {
        return [this, what] {
            std::lock_guard lock(mutex);
            events.emplace_back(what, output->framesRendered());
        };
    }
    std::vector<std::pair<std::string, int64_t>> taken()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

class AudioEngineTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    static constexpr int64_t rampFrames = 20000;
    QString rampPath;

    void SetUp() override
    {
        rampPath = fixtures::write(dir.filePath("ramp.wav"), fixtures::ramp(rampFrames, rate, 2));
    }
};

TEST_F(AudioEngineTest, SegmentsBackToBackJoinWithoutGapOrOverlap)
{
    Rig rig;
    rig.player->scheduleSegment(rampPath, 5000, 1000);
    rig.player->scheduleSegment(rampPath, 100, 2000);
    rig.player->play();
    const auto out = rig.render(4000);
    for (int64_t i = 0; i < 3000; ++i) {
        const int64_t expected = i < 1000 ? 5000 + i : 100 + (i - 1000);
        ASSERT_EQ(rampFrame(out[size_t(i)], rampFrames), expected) << "output frame " << i;
    }
    for (int64_t i = 3000; i < 4000; ++i)
        ASSERT_EQ(out[size_t(i)], 0.0f) << "output frame " << i;
}

TEST_F(AudioEngineTest, TimedItemsStartAtTheirSampleTime)
{
    struct Case {
        int64_t at;
        int64_t firstAudible; // output frame of the segment's first frame (earlier frames skipped)
        int64_t firstFileFrame;
    };
    // A time in the past skips the frames that are already due, to stay on the timeline.
    for (const Case c : {Case{777, 777, 2000}, Case{0, 0, 2000}, Case{4000, 4000, 2000}}) {
        SCOPED_TRACE(c.at);
        Rig rig;
        rig.player->scheduleSegment(rampPath, 2000, 500, c.at);
        rig.player->play();
        const auto out = rig.render(5000);
        for (int64_t i = 0; i < c.firstAudible; ++i)
            ASSERT_EQ(out[size_t(i)], 0.0f) << i;
        ASSERT_EQ(rampFrame(out[size_t(c.firstAudible)], rampFrames), c.firstFileFrame);
        ASSERT_EQ(rampFrame(out[size_t(c.firstAudible + 499)], rampFrames), c.firstFileFrame + 499);
    }
}

TEST_F(AudioEngineTest, LateTimedItemSkipsWhatIsAlreadyDue)
{
    Rig rig;
    rig.player->play();
    rig.render(1000); // the timeline is at 1000
    rig.player->scheduleSegment(rampPath, 2000, 500, 900);
    const auto out = rig.render(500);
    EXPECT_EQ(rampFrame(out[0], rampFrames), 2100);
    EXPECT_EQ(rampFrame(out[399], rampFrames), 2499);
    EXPECT_EQ(out[400], 0.0f);
}

// Offline, a timed item that comes up later than a whole prefetch ring (65,536
// frames) must still skip what is due, and a stop from another thread during that
// wait must end it rather than wait for the render lock for ever.
TEST_F(AudioEngineTest, OfflineSkipLongerThanTheRingEndsAndAStopEndsIt)
{
    constexpr int64_t longFrames = 400000;
    const QString longPath = fixtures::write(dir.filePath("long.wav"), fixtures::ramp(longFrames, rate, 2));
    {
        Rig rig;
        rig.player->play();
        rig.render(150000);
        rig.player->scheduleSegment(longPath, 0, longFrames, int64_t(0));
        const auto out = rig.render(100);
        EXPECT_EQ(rampFrame(out[0], longFrames), 150000);
        EXPECT_EQ(rampFrame(out[99], longFrames), 150099);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        Rig rig;
        rig.player->play();
        rig.render(390000);
        rig.player->scheduleSegment(longPath, 0, longFrames, int64_t(0));
        std::thread render([&] { rig.render(100); });
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt));
        rig.player->stop();
        render.join();
        EXPECT_FALSE(rig.player->isPlaying());
    }
}

// On a device nothing waits for the disk: the first frame heard must still be the
// first frame scheduled, every time, straight after scheduling (a song start, a seek
// and a loop restart all begin this way). The engine's pre-roll makes it so, also
// for a run restarted in place on an engine that held its output open.
TEST_F(AudioEngineTest, TheFirstFrameHeardIsTheFirstFrameScheduled)
{
    const QString wav = fixtures::write(dir.filePath("music.wav"), fixtures::scaleMelody(0, false, 0, 4.0));
    const QString mp3 = fixtures::toMp3(wav, dir.filePath("music.mp3"));
    for (const QString& path : {wav, mp3}) {
        AudioFile file = AudioFile::openForReading(path);
        struct CountingOutput : PulledOutput {
            using PulledOutput::PulledOutput;
            int starts = 0;
            void start(AudioRenderTarget& t) override
            {
                ++starts;
                PulledOutput::start(t);
            }
        };
        auto owner = std::make_unique<CountingOutput>(AudioFormat{file.sampleRate(), 2});
        CountingOutput& output = *owner;
        AudioEngine engine(std::move(owner));
        auto player = std::make_shared<PlayerNode>();
        engine.attach(player);
        engine.connect(player, engine.mainMixerNode(), AudioFormat{file.sampleRate(), file.channels()});
        AudioBuffer out(AudioFormat{file.sampleRate(), 2}, 512);
        bool firstRun = true;
        for (const int64_t first :
             {int64_t(0), int64_t(12345), int64_t(100000), int64_t(777), int64_t(54321)}) {
            SCOPED_TRACE(testing::Message() << path.toStdString() << " from " << first);
            file.seek(first);
            std::vector<float> expected(size_t(512 * file.channels()));
            ASSERT_EQ(file.read(expected.data(), 512), 512);

            if (!firstRun) {
                // A seek: the run ends in place, fading out, and the output goes on, silent.
                engine.hold();
                player->stop();
                engine.reset();
                output.target->renderOutput(out.channelPointers(), 512, HostClock::now());
                const int fade = AudioEngine::fadeOutFrames(file.sampleRate());
                EXPECT_LT(std::fabs(out.channel(0)[fade - 1]), 0.01f);
                for (int i = fade; i < 512; ++i)
                    ASSERT_EQ(out.channel(0)[i], 0.0f) << "held frame " << i;
            }
            firstRun = false;
            player->scheduleSegment(path, first, 50000);
            EXPECT_TRUE(engine.prepare());
            player->play();
            engine.start();
            output.target->renderOutput(out.channelPointers(), 512, HostClock::now());
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ(out.channel(0)[i], expected[size_t(i * file.channels())]) << "frame " << i;
            output.target->renderOutput(out.channelPointers(), 512, HostClock::now());
        }
        EXPECT_EQ(output.starts, 1);
        engine.stop();
        EXPECT_EQ(output.target, nullptr);
    }
}

// A completion is the caller's code: one that throws must neither end the process
// nor keep the completions behind it from running.
TEST_F(AudioEngineTest, ACompletionThatThrowsLeavesTheOthersRunning)
{
    Rig rig;
    std::atomic<int> ran{0};
    rig.player->scheduleSegment(rampPath, 0, 100, std::nullopt, CompletionType::dataConsumed,
                                [] { throw std::runtime_error("completion failed"); });
    rig.player->scheduleSegment(rampPath, 0, 100, std::nullopt, CompletionType::dataConsumed, [&] { ++ran; });
    rig.player->play();
    rig.render(1000);
    EXPECT_EQ(ran.load(), 1);
}

#if defined(__x86_64__)
// Renders flush denormal floats to zero (a decaying tail must not slow the audio
// thread down) and give the caller's thread its own mode back afterwards.
TEST(AudioEngineRender, FlushesDenormalsToZeroWhileRendering)
{
    struct ModeProbe : AudioNode {
        std::atomic<unsigned> seen{0};
        void render(const RenderContext&, float* const* out, int frames) override
        {
            seen = _mm_getcsr() & 0x8040u;
            for (int c = 0; c < 2; ++c)
                std::fill_n(out[c], frames, 0.0f);
        }
    };
    auto manual = std::make_unique<ManualOutput>(stereo);
    ManualOutput& output = *manual;
    AudioEngine engine(std::move(manual));
    auto probe = std::make_shared<ModeProbe>();
    engine.attach(probe);
    engine.connect(probe, engine.mainMixerNode(), stereo);
    engine.start();
    const unsigned before = _mm_getcsr();
    output.render(512);
    EXPECT_EQ(probe->seen.load(), 0x8040u);
    EXPECT_EQ(_mm_getcsr(), before);
}
#endif

TEST_F(AudioEngineTest, PlayAtHostTimeStartsOnThatFrame)
{
    Rig rig;
    rig.player->scheduleSegment(rampPath, 3000, 1000);
    const uint64_t start = rig.engine->hostTimeNow() + HostClock::ticksForSeconds(0.05);
    rig.player->play(start);
    const auto out = rig.render(4000);
    const int64_t expected = std::llround(0.05 * rate); // 2205
    for (int64_t i = 0; i < expected; ++i)
        ASSERT_EQ(out[size_t(i)], 0.0f) << i;
    EXPECT_EQ(rampFrame(out[size_t(expected)], rampFrames), 3000);

    const auto nodeTime = rig.player->lastRenderTime();
    ASSERT_TRUE(nodeTime.has_value());
    const auto playerTime = rig.player->playerTime(*nodeTime);
    ASSERT_TRUE(playerTime.has_value());
    // The last cycle began at output frame 0 + 4096 × k; the player's time counts from frame 2205.
    EXPECT_EQ(playerTime->sampleTime, nodeTime->sampleTime - expected);
    EXPECT_EQ(playerTime->sampleRate, rate);
}

TEST_F(AudioEngineTest, PlayAtAHostTimeAlreadyPassedSkipsWhatIsDue)
{
    Rig rig;
    rig.render(1000);
    rig.player->scheduleSegment(rampPath, 3000, 1000, int64_t(0));
    // The timeline began 300 frames ago, so its first 300 frames are already due.
    rig.player->play(rig.engine->hostTimeNow() - HostClock::ticksForSeconds(300 / rate));
    const auto out = rig.render(1000);
    EXPECT_EQ(rampFrame(out[0], rampFrames), 3300);
    EXPECT_EQ(rampFrame(out[699], rampFrames), 3999);
    EXPECT_EQ(out[700], 0.0f);
}

TEST_F(AudioEngineTest, ConsumedComesBeforePlayedBackWhichWaitsForTheOutputDelay)
{
    Rig rig;
    rig.output->setLatencySeconds(0.1); // 4410 frames
    Recorder recorder;
    recorder.output = rig.output;
    rig.player->scheduleSegment(rampPath, 0, 1000, std::nullopt, CompletionType::dataConsumed,
                                recorder.note("consumed"));
    rig.player->scheduleSegment(rampPath, 0, 1000, std::nullopt, CompletionType::dataPlayedBack,
                                recorder.note("played back"));
    rig.player->play();
    for (int block = 0; block < 40; ++block)
        rig.output->render(256);
    const auto events = recorder.taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "consumed");
    EXPECT_GE(events[0].second, 1000);
    EXPECT_LE(events[0].second, 1024);
    EXPECT_EQ(events[1].first, "played back");
    EXPECT_GE(events[1].second, 2000 + 4410);
    EXPECT_LE(events[1].second, 2000 + 4410 + 512);
}

TEST_F(AudioEngineTest, StopDiscardsPendingItemsAndTheirCompletions)
{
    Rig rig;
    Recorder recorder;
    recorder.output = rig.output;
    for (int i = 0; i < 3; ++i)
        rig.player->scheduleSegment(rampPath, 0, 3000, std::nullopt, CompletionType::dataConsumed,
                                    recorder.note("segment " + std::to_string(i)));
    rig.player->play();
    rig.render(3500); // the first segment is consumed, the second half played
    rig.player->stop();
    EXPECT_FALSE(rig.player->isPlaying());
    const auto out = rig.render(10000);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    const auto events = recorder.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "segment 0");

    // A fresh timeline after stop: a new item plays from player time 0.
    rig.player->scheduleSegment(rampPath, 42, 10);
    rig.player->play();
    EXPECT_EQ(rampFrame(rig.render(10)[0], rampFrames), 42);
}

TEST_F(AudioEngineTest, LapsQueuedFromCompletionsJoinWithoutGaps)
{
    Rig rig;
    std::atomic<bool> active{true};
    std::function<void()> enqueue = [&] {
        if (active)
            rig.player->scheduleSegment(rampPath, 1000, 500, std::nullopt, CompletionType::dataConsumed,
                                        enqueue);
    };
    enqueue();
    enqueue();
    rig.player->play();
    std::vector<float> out;
    for (int block = 0; block < 12; ++block) {
        const auto more = rig.render(512);
        out.insert(out.end(), more.begin(), more.end());
    }
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(rampFrame(out[i], rampFrames), 1000 + int64_t(i % 500)) << "output frame " << i;
    active = false;
    rig.player->stop();
}

TEST_F(AudioEngineTest, AFileReplacedAtItsPathIsReadAfresh)
{
    Rig rig;
    const QString path = dir.filePath("stem.wav");
    fixtures::write(path, fixtures::generate(1000, rate, 2, [](int64_t, int) { return 0.25f; }));
    rig.player->scheduleSegment(path, 0, 500);
    rig.player->play();
    EXPECT_NEAR(rig.render(500)[100], 0.25f, 1e-6);

    // Written beside it and renamed into place, as stems are replaced.
    const QString fresh = dir.filePath(".stem.tmp.wav");
    fixtures::write(fresh, fixtures::generate(1000, rate, 2, [](int64_t, int) { return -0.5f; }));
    ASSERT_EQ(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()), 0);
    rig.player->scheduleSegment(path, 0, 500);
    EXPECT_NEAR(rig.render(500)[100], -0.5f, 1e-6);
}

TEST_F(AudioEngineTest, BuffersAndSegmentsShareOneTimeline)
{
    Rig rig;
    auto buffer = std::make_shared<AudioBuffer>(AudioFormat{rate, 1}, 300);
    for (int i = 0; i < 300; ++i)
        buffer->channel(0)[i] = 0.25f;
    buffer->setFrameLength(300);
    rig.player->scheduleBuffer(buffer);
    rig.player->scheduleSegment(rampPath, 7000, 100);
    rig.player->play();
    AudioBuffer out = rig.output->render(500);
    EXPECT_EQ(out.channel(0)[0], 0.25f);
    EXPECT_EQ(out.channel(1)[299], 0.25f); // a mono buffer fills both channels
    EXPECT_EQ(rampFrame(out.channel(1)[300], rampFrames), 7000);
    EXPECT_EQ(out.channel(0)[400], 0.0f);
}

} // namespace
