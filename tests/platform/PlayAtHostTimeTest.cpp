#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace
{

constexpr double outputRate = 44100;
constexpr double slowRate = 22050;
constexpr double clickSeconds = 0.1; // song time of the click on both stems
constexpr double startAhead = 0.05;  // play(at:) this far ahead of now
constexpr int pullFrames = 512;

// A 4 ms burst of 2 kHz under a Hann window: smooth enough to survive the 22.05 kHz
// stem unchanged, so both stems put out the same sound.
std::shared_ptr<AudioBuffer> clickBuffer(double rate, int channels, bool audible)
{
    auto buffer = std::make_shared<AudioBuffer>(AudioFormat{rate, channels}, int64_t(rate));
    buffer->setFrameLength(int64_t(rate));
    if (audible) {
        const int64_t at = std::llround(clickSeconds * rate);
        const int64_t length = std::llround(0.004 * rate);
        for (int64_t i = 0; i < length; ++i) {
            const double t = double(i) / rate;
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(length));
            const float value = float(0.8 * window * std::sin(2 * std::numbers::pi * 2000 * t));
            for (int c = 0; c < channels; ++c)
                buffer->channel(c)[at + i] = value;
        }
    }
    return buffer;
}

struct Heard {
    std::vector<float> left;
    int64_t startFrame = 0; // output frame of the host time given to play(at:)
    int64_t latencyFrames = 0;
};

// A 44.1 kHz stereo stem and a 22.05 kHz stem through one bus and one time-pitch
// unit, both started at the same host time while the engine is already running.
Heard render(float rate, int slowChannels, bool clickOnFast)
{
    auto manual = std::make_unique<ManualOutput>(AudioFormat{outputRate, 2});
    ManualOutput& output = *manual;
    AudioEngine engine(std::move(manual));
    auto bus = std::make_shared<MixerNode>();
    auto stretch = std::make_shared<TimePitchNode>();
    auto fast = std::make_shared<PlayerNode>();
    auto slow = std::make_shared<PlayerNode>();
    for (const std::shared_ptr<AudioNode>& node :
         std::vector<std::shared_ptr<AudioNode>>{bus, stretch, fast, slow})
        engine.attach(node);
    engine.connect(bus, stretch, AudioFormat{outputRate, 2});
    engine.connect(stretch, engine.mainMixerNode(), AudioFormat{outputRate, 2});
    engine.connect(fast, bus, AudioFormat{outputRate, 2});
    engine.connect(slow, bus, AudioFormat{slowRate, slowChannels});
    stretch->setRate(rate);
    engine.start();

    Heard run;
    AudioBuffer block(AudioFormat{outputRate, 2}, pullFrames);
    for (int i = 0; i < 7; ++i)
        output.render(pullFrames, block);

    fast->scheduleBuffer(clickBuffer(outputRate, 2, clickOnFast), int64_t(0));
    slow->scheduleBuffer(clickBuffer(slowRate, slowChannels, !clickOnFast), int64_t(0));
    run.startFrame = output.framesRendered() + std::llround(startAhead * outputRate);
    const uint64_t start = engine.hostTimeNow() + HostClock::ticksForSeconds(startAhead);
    fast->play(start);
    slow->play(start);
    run.latencyFrames = std::llround(stretch->latencySeconds() * outputRate);

    const int64_t before = output.framesRendered();
    for (int64_t done = 0; done < int64_t(outputRate); done += pullFrames) {
        output.render(pullFrames, block);
        run.left.insert(run.left.end(), block.channel(0), block.channel(0) + pullFrames);
    }
    run.startFrame -= before;
    return run;
}

// The lag of `b` behind `a` (frames) that matches them best.
int64_t bestLag(const std::vector<float>& a, const std::vector<float>& b, int64_t range)
{
    int64_t best = 0;
    double bestSum = -1;
    for (int64_t lag = -range; lag <= range; ++lag) {
        double sum = 0;
        for (int64_t i = std::max<int64_t>(0, -lag); i < int64_t(a.size()) && i + lag < int64_t(b.size());
             ++i)
            sum += double(a[size_t(i)]) * double(b[size_t(i + lag)]);
        if (sum > bestSum) {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}

// The frame of the loudest sample.
int64_t peakFrame(const std::vector<float>& signal)
{
    int64_t at = 0;
    for (size_t i = 0; i < signal.size(); ++i)
        if (std::abs(signal[i]) > std::abs(signal[size_t(at)]))
            at = int64_t(i);
    return at;
}

TEST(PlayAtHostTime, StemsAtDifferentRatesThroughOneTimePitchUnitStartTogether)
{
    struct Case {
        float rate;
        int slowChannels;
    };
    for (const Case c : {Case{1.0f, 1}, Case{1.0f, 2}, Case{0.8f, 1}, Case{0.8f, 2}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", " << c.slowChannels << " ch");
        const Heard fast = render(c.rate, c.slowChannels, true);
        const Heard slow = render(c.rate, c.slowChannels, false);
        const int64_t fastPeak = peakFrame(fast.left);
        ASSERT_GT(std::abs(fast.left[size_t(fastPeak)]), 0.3f);
        ASSERT_GT(std::abs(slow.left[size_t(peakFrame(slow.left))]), 0.3f);
        // The 22.05 kHz stem may start half a frame of its own late: one output frame.
        EXPECT_LE(std::abs(bestLag(fast.left, slow.left, 4096)), 1);

        // And where it belongs: the start time, plus the click's song time at the
        // playback rate, plus the unit's delay.
        const double expected =
            double(fast.startFrame) + clickSeconds * outputRate / c.rate + double(fast.latencyFrames);
        const double burstMiddle = 0.002 * outputRate / c.rate;
        EXPECT_NEAR(double(fastPeak), expected + burstMiddle, 0.005 * outputRate)
            << "latency " << fast.latencyFrames;
    }
}

} // namespace
