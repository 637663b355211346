/*
 * Runs an AudioEngine on a ManualOutput, where audio advances only when a test calls render, so
 * results can be checked to the frame without a device. Each test keeps a reference to the output
 * before handing its ownership to the engine, then attaches and connects nodes, schedules a file,
 * starts the engine and the player, and pulls frames. Level, pitch and summing are judged from the
 * rendered buffer, the tap tests from what the callback recorded.
 */
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/PlayerNode.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

namespace
{

// Largest absolute sample in the half-open range from..to, or 0 when the range is empty.
double peak(const float* samples, int64_t from, int64_t to)
{
    double p = 0;
    for (int64_t i = from; i < to; ++i)
        p = std::max(p, double(std::abs(samples[i])));
    return p;
}

// Measures a tone's frequency as whole periods between the first and last upward zero crossing,
// divided by the time between them. The range must hold at least two crossings, since with fewer
// the division is 0/0.
double upwardCrossingsHz(const float* s, int64_t from, int64_t to, double rate)
{
    // -1 marks "no crossing yet"; a real crossing time is never negative as long as the range
    // starts at 0 or later.
    double first = -1, last = -1;
    int count = 0;
    for (int64_t i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            // Places the crossing between the two samples by a straight line: -0.1 followed by 0.3
            // gives -0.1 / -0.4, a quarter of a frame after i - 1. Whole-frame times would make
            // the result coarser.
            const double t = double(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            // The first crossing only opens the measured span, so count holds periods, not
            // crossings.
            if (first < 0)
                first = t;
            else
                ++count;
            last = t;
        }
    return count / ((last - first) / rate);
}

TEST(MixerNode, ConvertsRateAndChannelsAndAppliesVolumes)
{
    struct Case {
        double fileRate;
        int fileChannels;
        float inputVolume;
        float outputVolume;
    };
    QTemporaryDir dir;
    // The cases cover no conversion, mono at half the output rate, a higher rate with a lowered
    // input volume, and mono with a lowered output volume.
    for (const Case c : {Case{44100, 2, 1.0f, 1.0f}, Case{22050, 1, 1.0f, 1.0f}, Case{48000, 2, 0.5f, 1.0f},
                         Case{44100, 1, 1.0f, 0.25f}}) {
        SCOPED_TRACE(testing::Message() << c.fileRate << " Hz, " << c.fileChannels << " ch");
        const auto source = fixtures::sine(1000, 0.5, c.fileRate, c.fileChannels, 0.8f);
        const QString path = fixtures::write(dir.filePath("s.wav"), source);
        auto manual = std::make_unique<ManualOutput>(AudioFormat{44100, 2});
        ManualOutput& output = *manual;
        AudioEngine engine(std::move(manual));
        auto player = std::make_shared<PlayerNode>();
        engine.attach(player);
        // The connection carries the file's own format, which leaves the change to 44.1 kHz stereo
        // to the mixer.
        engine.connect(player, engine.mainMixerNode(), AudioFormat{c.fileRate, c.fileChannels});
        player->setVolume(c.inputVolume);
        engine.mainMixerNode()->setOutputVolume(c.outputVolume);
        player->scheduleSegment(path, 0, source.frames());
        engine.start();
        player->play();
        AudioBuffer out = output.render(22050);
        // The two volumes multiply: 0.8 * 0.5 * 1.0 gives 0.4 in the third case. Mono files are
        // expected at this same level in both output channels.
        const double expected = 0.8 * c.inputVolume * c.outputVolume;
        for (int channel = 0; channel < 2; ++channel) {
            // Frames 2000 to 20000 stay clear of both ends of the half-second tone (22050 frames),
            // so only its steady part is measured.
            EXPECT_NEAR(peak(out.channel(channel), 2000, 20000), expected, 0.01);
            // Without rate conversion the 22050 Hz file would come out at 2000 Hz and the 48000 Hz
            // one at about 919 Hz.
            EXPECT_NEAR(upwardCrossingsHz(out.channel(channel), 2000, 20000, 44100), 1000.0, 0.5);
        }
    }
}

TEST(MixerNode, SumsInputsAndKeepsMutedOnesOnTheirTimeline)
{
    QTemporaryDir dir;
    const auto ramp = fixtures::ramp(10000, 44100, 2);
    const QString path = fixtures::write(dir.filePath("r.wav"), ramp);
    auto manual = std::make_unique<ManualOutput>();
    ManualOutput& output = *manual;
    AudioEngine engine(std::move(manual));
    auto bus = std::make_shared<MixerNode>();
    auto a = std::make_shared<PlayerNode>();
    auto b = std::make_shared<PlayerNode>();
    for (const auto& n : std::initializer_list<std::shared_ptr<AudioNode>>{bus, a, b})
        engine.attach(n);
    const AudioFormat f{44100, 2};
    engine.connect(a, bus, f);
    engine.connect(b, bus, f);
    engine.connect(bus, engine.mainMixerNode(), f);
    // The two connects named no input, and they took 0 and 1.
    EXPECT_EQ(bus->nextAvailableInputBus(), 2);
    a->scheduleSegment(path, 0, 10000);
    b->scheduleSegment(path, 0, 10000);
    engine.start();
    a->play();
    b->play();
    // Muted input must still use up its frames. Frame 999 of the second render is frame 3999 of
    // the run; had b stood still while muted, it would add ramp frame 999 there instead.
    b->setVolume(0);
    output.render(3000);
    b->setVolume(1);
    AudioBuffer out = output.render(1000);
    // After one cycle of ramping, both inputs are back in step: twice the ramp.
    EXPECT_NEAR(out.channel(0)[999], 2.0f * ramp.at(3999), 1e-6);
}

TEST(MixerNode, TapDeliversBuffersOfTheAskedSizeWithTheirHostTime)
{
    QTemporaryDir dir;
    const auto ramp = fixtures::ramp(10000, 44100, 2);
    const QString path = fixtures::write(dir.filePath("r.wav"), ramp);
    auto manual = std::make_unique<ManualOutput>();
    ManualOutput& output = *manual;
    AudioEngine engine(std::move(manual));
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    engine.connect(player, engine.mainMixerNode(), AudioFormat{44100, 2});
    struct Seen {
        int64_t frames;
        float first;
        uint64_t host;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    engine.mainMixerNode()->installTap(1024, [&](const AudioBuffer& buffer, const AudioTime& when) {
        std::lock_guard lock(mutex);
        seen.push_back({buffer.frameLength(), buffer.channel(1)[0], when.hostTime});
    });
    player->scheduleSegment(path, 0, 10000);
    // Read before anything is rendered, as the first tap buffer must carry exactly this time.
    // Buffer 2 is then due 2048 / 44100 s later, about 46 ms.
    const uint64_t start = engine.hostTimeNow();
    engine.start();
    player->play();
    // Ten pulls of 512 frames make 5120, exactly five tap buffers, each gathered from two pulls.
    for (int i = 0; i < 10; ++i)
        output.render(512);
    engine.mainMixerNode()->removeTap();
    // Would fill four more buffers if the tap were still installed, so the count of five also
    // proves its removal.
    output.render(4096);
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].frames, 1024);
        EXPECT_NEAR(seen[i].first, ramp.at(int64_t(i) * 1024, 1), 1e-6);
        EXPECT_EQ(seen[i].host, start + HostClock::ticksForSeconds(double(i * 1024) / 44100.0));
    }
}

// A restart in place (a seek: hold, stop, reset, play) leaves nothing of the run
// before in the tap: its next buffer begins with the new run's first frame.
TEST(MixerNode, ATapsFirstBufferAfterARestartHoldsOnlyTheNewRun)
{
    QTemporaryDir dir;
    const auto ramp = fixtures::ramp(40000);
    const QString path = fixtures::write(dir.filePath("r.wav"), ramp);
    auto manual = std::make_unique<ManualOutput>();
    ManualOutput& output = *manual;
    AudioEngine engine(std::move(manual));
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    engine.connect(player, engine.mainMixerNode(), AudioFormat{44100, 2});
    std::mutex mutex;
    std::vector<float> firsts;
    engine.mainMixerNode()->installTap(1024, [&](const AudioBuffer& buffer, const AudioTime&) {
        std::lock_guard lock(mutex);
        firsts.push_back(buffer.channel(0)[0]);
    });
    player->scheduleSegment(path, 0, 10000);
    engine.start();
    player->play();
    output.render(1500); // one buffer, and 476 frames towards the next

    engine.hold();
    player->stop();
    engine.reset();
    output.render(AudioEngine::fadeOutFrames(44100)); // the fade-out, which the tap does not take
    player->scheduleSegment(path, 20000, 10000);
    engine.prepare();
    player->play();
    engine.start();
    output.render(2048);
    std::lock_guard lock(mutex);
    ASSERT_GE(firsts.size(), 2u);
    EXPECT_NEAR(firsts[0], ramp.at(0, 0), 1e-6);
    // Had the 476 leftover frames been kept, this buffer would begin with frame 1024 of the old
    // run and only then go on into the new one.
    EXPECT_NEAR(firsts[1], ramp.at(20000, 0), 1e-6);
}

} // namespace
