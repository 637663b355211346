/*
 * Plays generated audio files through a real playback graph and checks what the time and pitch
 * stage does to the samples. A rig builds the engine on an output that is rendered by hand, so a
 * test pulls blocks itself and gets the result as a plain list of samples. Since the stage delays
 * its output, the tests either shift by the latency it reports, or measure only where the sound is
 * already running.
 */
#include "platform/audio/TimePitchNode.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/PlayerNode.h"
#include "support/AudioFixtures.h"
#include "support/PlaybackGraph.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

constexpr double rate = 44100;
const AudioFormat stereo{rate, 2};

// One engine, player and stretch stage, with rate and pitch set before the engine starts. The
// engine owns the output; the raw pointer only borrows it for rendering.
struct StretchRig {
    ManualOutput* output = nullptr;
    std::unique_ptr<AudioEngine> engine;
    std::shared_ptr<PlayerNode> player;
    std::shared_ptr<TimePitchNode> stretch;

    StretchRig(float playbackRate, float cents)
    {
        auto manual = std::make_unique<ManualOutput>(stereo);
        // Has to be taken before the move below, which leaves manual null.
        output = manual.get();
        engine = std::make_unique<AudioEngine>(std::move(manual));
        const PlaybackGraph graph = PlaybackGraph::build(*engine, stereo);
        player = graph.player;
        stretch = graph.stretch;
        stretch->setRate(playbackRate);
        stretch->setPitch(cents);
        engine->start();
    }

    // Returns the first channel only, in whole blocks of 512 frames, so the result can be longer
    // than asked: 44100 frames take 87 blocks and give 44544 samples.
    std::vector<float> play(const QString& path, int64_t frames, int64_t renderFrames)
    {
        player->scheduleSegment(path, 0, frames);
        player->play();
        std::vector<float> out;
        for (int64_t done = 0; done < renderFrames; done += 512) {
            AudioBuffer block = output->render(512);
            out.insert(out.end(), block.channel(0), block.channel(0) + 512);
        }
        return out;
    }
};

// Frequency from upward zero crossings, interpolated between samples.
double measureHz(const std::vector<float>& signal, size_t from, size_t to)
{
    // The first crossing only sets the start time, so crossings counts whole periods between first
    // and last. With fewer than two crossings there is no period to measure and the result is 0.
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (signal[i - 1] < 0 && signal[i] >= 0) {
            // The straight line between the two samples gives the moment of zero: -0.25 at index
            // 10 and 0.75 at index 11 give 10.25. The condition above keeps the divisor below
            // zero.
            const double t = double(i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
            if (first < 0)
                first = t;
            else
                ++crossings;
            last = t;
        }
    }
    return crossings > 0 ? crossings / ((last - first) / rate) : 0;
}

TEST(TimePitchNode, AtRateOneAndPitchZeroPassesTheSignalDelayedByItsLatency)
{
    QTemporaryDir dir;
    // The fixed seed makes each run use the same noise. Noise matches itself well at one lag only,
    // whereas a sine would match again after every period.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    const auto source = fixtures::generate(22050, rate, 2, [&](int64_t, int) { return noise(random); });
    const QString path = fixtures::write(dir.filePath("noise.wav"), source);

    StretchRig rig(1.0f, 0.0f);
    const auto out = rig.play(path, source.frames(), 44100);
    const int64_t latency = std::llround(rig.stretch->latencySeconds() * rate);
    ASSERT_GT(latency, 0);

    // The best-matching lag over a window well inside the signal is exactly the latency.
    int64_t bestLag = -1;
    double best = -1;
    // The latency must stay below 8192 frames to be found here. The highest index read is 5999 +
    // 8191 = 14190, well inside the rendered output.
    for (int64_t lag = 0; lag < 8192; ++lag) {
        double sum = 0;
        for (int64_t i = 2000; i < 6000; ++i)
            sum += double(source.at(i)) * double(out[size_t(i + lag)]);
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    EXPECT_EQ(bestLag, latency);
    double error = 0, energy = 0;
    for (int64_t i = 2000; i < 20000; ++i) {
        const double d = double(out[size_t(i + latency)]) - double(source.at(i));
        error += d * d;
        energy += double(source.at(i)) * double(source.at(i));
    }
    EXPECT_LT(error / energy, 0.01); // better than −20 dB of difference
}

TEST(TimePitchNode, KeepsTheFirstTransient)
{
    QTemporaryDir dir;
    const auto clicks = fixtures::clickTrack(60, 1.0, rate, 2); // one click, at frame 0
    const QString path = fixtures::write(dir.filePath("click.wav"), clicks);
    double sourcePeak = 0;
    // 441 frames are 10 ms at this rate; the same length is searched in the output, starting at
    // the reported latency.
    for (int64_t i = 0; i < 441; ++i)
        sourcePeak = std::max(sourcePeak, double(std::abs(clicks.at(i))));
    StretchRig rig(1.0f, 0.0f);
    const auto out = rig.play(path, clicks.frames(), 22050);
    const int64_t latency = std::llround(rig.stretch->latencySeconds() * rate);
    double peak = 0;
    for (int64_t i = latency; i < latency + 441; ++i)
        peak = std::max(peak, double(std::abs(out[size_t(i)])));
    EXPECT_GT(peak, 0.5 * sourcePeak); // about three quarters with the pad, nothing without
}

TEST(TimePitchNode, ShiftsPitchByCents)
{
    QTemporaryDir dir;
    const auto source = fixtures::sine(440, 3.0, rate, 2);
    const QString path = fixtures::write(dir.filePath("a.wav"), source);
    StretchRig rig(1.0f, 200.0f);
    const auto out = rig.play(path, source.frames(), 3 * 44100);
    // Skips the first half second, where the stage is still starting up, and measures the two
    // seconds after it.
    const double hz = measureHz(out, 22050, 22050 + 88200);
    const double expected = 440.0 * std::pow(2.0, 200.0 / 1200.0); // 493.88 Hz
    // The difference is taken in cents, so the limit is relative to the pitch: one cent is about
    // 0.29 Hz here.
    EXPECT_NEAR(1200.0 * std::log2(hz / expected), 0.0, 1.0) << hz;
}

TEST(TimePitchNode, HalfRateLastsTwiceAsLong)
{
    QTemporaryDir dir;
    const auto source = fixtures::sine(440, 1.0, rate, 2);
    const QString path = fixtures::write(dir.filePath("a.wav"), source);
    StretchRig rig(0.5f, 0.0f);
    const auto out = rig.play(path, source.frames(), 4 * 44100);
    const int64_t latency = std::llround(rig.stretch->latencySeconds() * rate);
    int64_t first = -1, last = -1;
    for (size_t i = 0; i < out.size(); ++i) {
        // The 0.1 threshold separates the tone from near silence at both ends.
        if (std::abs(out[i]) > 0.1f) {
            if (first < 0)
                first = int64_t(i);
            last = int64_t(i);
        }
    }
    // The delay shifts first and last alike and cancels out, leaving the length of the sound: one
    // second at half rate should last 88200 frames, give or take one block.
    EXPECT_NEAR(double(last - first), 2.0 * 44100, 512.0) << "latency " << latency << " first " << first;
    // Pitch is preserved.
    EXPECT_NEAR(measureHz(out, size_t(first + 11025), size_t(first + 66150)), 440.0, 0.3);
}

} // namespace
