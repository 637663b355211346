#include "StemMixerHarness.h"
#include "audio/MixState.h"
#include "audio/StemMixer.h"
#include "platform/AppError.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

constexpr double outputRate = 44100;

// A stem that is silent but for a short burst centred on each of `clickSeconds`:
// 2 kHz under a 3 ms Hann window, band-limited so that a stem at 22.05 kHz and
// one at 44.1 kHz carry the same sound.
fixtures::Audio clicks(double seconds, double rate, int channels, std::vector<double> clickSeconds)
{
    constexpr double halfWidth = 0.0015;
    return fixtures::generate(int64_t(seconds * rate), rate, channels, [=](int64_t frame, int) {
        const double t = double(frame) / rate;
        for (double at : clickSeconds) {
            const double x = t - at;
            if (std::abs(x) < halfWidth) {
                const double window = 0.5 + 0.5 * std::cos(M_PI * x / halfWidth);
                return float(0.8 * window * std::cos(2 * M_PI * 2000 * x));
            }
        }
        return 0.0f;
    });
}

// Output frames of the bursts heard, each the energy centre of a run of output
// above a fifth of the loudest sample (runs closer than 10 ms are one burst).
std::vector<double> clickFrames(const std::vector<float>& samples)
{
    constexpr int64_t joinFrames = 441;
    float loudest = 0;
    for (float s : samples)
        loudest = std::max(loudest, std::abs(s));
    std::vector<double> found;
    if (loudest < 0.05f)
        return found;
    double energy = 0, moment = 0;
    int64_t lastLoud = -joinFrames - 1;
    auto flush = [&] {
        if (energy > 0)
            found.push_back(moment / energy);
        energy = moment = 0;
    };
    for (int64_t i = 0; i < int64_t(samples.size()); ++i) {
        const double s = samples[size_t(i)];
        if (std::abs(s) >= 0.2 * loudest) {
            if (i - lastLoud > joinFrames)
                flush();
            lastLoud = i;
        }
        if (i - lastLoud <= joinFrames) {
            energy += s * s;
            moment += s * s * double(i);
        }
    }
    flush();
    return found;
}

double rms(const std::vector<float>& samples, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return samples.size() > from ? std::sqrt(sum / double(samples.size() - from)) : 0;
}

struct StemFile {
    const char* name;
    double seconds, rate;
    int channels;
};

// Stems of different lengths, rates and channel counts, each with clicks at the
// same song times: soloed one at a time in like mixers, each must put its clicks on
// the same output frames, in a plain run from a cue and in a loop run.
TEST(StemMixerPlayback, StemsOfEveryRateAndLayoutStaySampleLocked)
{
    QTemporaryDir dir;
    const StemFile stems[] = {
        {"vocals", 2.0, 44100, 2},
        {"bass", 1.5, 22050, 1},
        {"drums", 1.7, 44100, 1},
        {"other", 1.9, 22050, 2},
    };
    const std::vector<double> clickTimes{0.5, 1.0, 1.4};
    std::vector<QString> paths;
    for (const auto& s : stems)
        paths.push_back(fixtures::write(dir.filePath(QString(s.name) + ".wav"),
                                        clicks(s.seconds, s.rate, s.channels, clickTimes)));

    struct Run {
        const char* what;
        double cue;
        std::optional<StemLoopRange> loop;
        double renderSeconds;
    };
    const Run runs[] = {{"plain from 0.3 s", 0.3, std::nullopt, 1.5},
                        {"loop 0.9…1.45 s", 1.2, StemLoopRange{0.9, 1.45}, 2.5}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.what);
        std::vector<double> reference;
        for (const auto& soloed : stems) {
            SCOPED_TRACE(soloed.name);
            StemMixer mixer(manualEngineFactory());
            for (size_t i = 0; i < std::size(stems); ++i)
                mixer.load(paths[i], stems[i].name);
            mixer.setSoloed(soloed.name, true);
            if (run.loop)
                mixer.setLoop(run.loop->lower, run.loop->upper);
            mixer.seek(run.cue);
            mixer.play();
            ASSERT_TRUE(mixer.isPlaying());
            const auto heard = clickFrames((renderMix(mixer, int64_t(run.renderSeconds * outputRate))));
            if (reference.empty()) {
                reference = heard;
                ASSERT_GE(reference.size(), run.loop ? 4u : 3u);
                continue;
            }
            ASSERT_EQ(heard.size(), reference.size());
            for (size_t i = 0; i < heard.size(); ++i)
                EXPECT_NEAR(heard[i], reference[i], 1.01) << "click " << i;
        }
        // The clicks fall where the song times put them: 0.5 s apart in the plain
        // run, one lap (0.55 s) apart in the loop.
        if (run.loop)
            EXPECT_NEAR(reference[2] - reference[0], 0.55 * outputRate, 1);
        else
            EXPECT_NEAR(reference[1] - reference[0], 0.5 * outputRate, 1);
    }
}

// Laps of a loop follow each other at exactly one lap's length for as long as it
// runs, also with a stem that ends inside the loop.
TEST(StemMixerPlayback, LoopLapsComeOutAtExactFrames)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.load(fixtures::write(dir.filePath("a.wav"), clicks(3, 44100, 2, {0.55})), "a");
    mixer.load(fixtures::write(dir.filePath("b.wav"), clicks(0.6, 22050, 1, {0.55})), "b"); // ends mid-loop
    mixer.setLoop(0.5, 0.75);
    mixer.playFromLoop();
    const auto heard = clickFrames((renderMix(mixer, int64_t(4 * outputRate))));
    ASSERT_GE(heard.size(), 15u);
    for (size_t i = 1; i < heard.size(); ++i)
        EXPECT_NEAR(heard[i] - heard[i - 1], 0.25 * outputRate, 1) << "lap " << i;
    EXPECT_NEAR(heard.back() - heard.front(), double(heard.size() - 1) * 0.25 * outputRate, 1);

    const double position = mixer.position();
    EXPECT_GE(position, 0.5);
    EXPECT_LT(position, 0.75);
    const MixState captured = mixer.capture();
    EXPECT_GE(captured.practice.position, 0.5);
    EXPECT_LT(captured.practice.position, 0.75);

    // Clearing the loop plays on from the heard position, loop gone.
    mixer.clearLoop();
    EXPECT_TRUE(mixer.isPlaying());
    EXPECT_FALSE(mixer.loopRange().has_value());
    EXPECT_GE(mixer.cue(), 0.5);
    EXPECT_LT(mixer.cue(), 0.75);

    mixer.setLoop(0.5, 0.75);
    mixer.setTargetBPM(150);
    mixer.reset();
    EXPECT_FALSE(mixer.isPlaying());
    EXPECT_EQ(mixer.duration(), 0);
    EXPECT_FALSE(mixer.loopRange().has_value());
    EXPECT_EQ(mixer.position(), 0);
    EXPECT_EQ(mixer.targetBPM(), 150);
    mixer.play(); // nothing loaded: nothing happens
    EXPECT_FALSE(mixer.isPlaying());
}

// The playhead tells the song time being heard: reading back from it, each
// click sits at its own song time, at any rate.
TEST(StemMixerPlayback, ThePlayheadFollowsWhatIsHeard)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("a.wav"), clicks(4, 44100, 2, {0.5, 1.5}));
    for (const double targetBPM : {100.0, 80.0, 125.0}) {
        SCOPED_TRACE(targetBPM);
        StemMixer mixer(manualEngineFactory());
        mixer.load(path, "a");
        mixer.setOriginalBPM(100);
        mixer.setTargetBPM(targetBPM);
        mixer.seek(0.3);
        mixer.play();
        const auto samples = renderMix(mixer, int64_t(2.0 * outputRate));
        const auto heard = clickFrames(samples);
        ASSERT_EQ(heard.size(), 2u);
        const double rate = targetBPM / 100;
        const double now = mixer.position();
        for (size_t i = 0; i < heard.size(); ++i) {
            const double songTime = now - (double(samples.size()) - heard[i]) / outputRate * rate;
            EXPECT_NEAR(songTime, i == 0 ? 0.5 : 1.5, 0.005) << "click " << i;
        }
    }
}

// A live tempo change is heard only once it has passed the time-pitch unit, and the
// playhead must change pace then too, also for a stem the bus converts (48 kHz).
// The click after the change must read where it reads in a run at the new tempo
// throughout (where the stretcher puts a stretched click is its own business).
TEST(StemMixerPlayback, ThePlayheadFollowsALiveTempoChange)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("a.wav"), clicks(4, 48000, 2, {0.5, 1.5}));
    // Song time at which the click at 1.5 s is heard, read back from the playhead.
    const auto clickRead = [&](bool live) {
        StemMixer mixer(manualEngineFactory());
        mixer.load(path, "a");
        mixer.setOriginalBPM(100);
        mixer.setTargetBPM(live ? 100 : 50);
        mixer.seek(0.3);
        mixer.play();
        std::vector<float> samples;
        if (live) {
            samples = renderMix(mixer, int64_t(0.4 * outputRate));
            mixer.setTargetBPM(50);
        }
        const auto rest = renderMix(mixer, int64_t((live ? 2.2 : 2.6) * outputRate));
        samples.insert(samples.end(), rest.begin(), rest.end());
        const auto heard = clickFrames(samples);
        EXPECT_EQ(heard.size(), 2u);
        const double now = mixer.position();
        return now - (double(samples.size()) - heard.back()) / outputRate * 0.5;
    };
    const double steady = clickRead(false);
    EXPECT_NEAR(steady, 1.5, 0.005);
    // Within the stretcher's own hop: where inside its next hop a new rate starts to
    // sound depends on the phase the change lands on (0…1.4 ms here; 21 ms when the
    // playhead changed pace as soon as the rate was set).
    EXPECT_NEAR(clickRead(true), steady, 0.0015);
}

// A seek while playing restarts the stems in place: the output is neither stopped
// nor started again, and the new run is heard from the seek target, stems of
// different rates together.
TEST(StemMixerPlayback, SeeksPausesAndLoopEditsKeepTheOutputRunningUntilAPauseLasts)
{
    struct CountingOutput : ManualOutput {
        int starts = 0, stops = 0;
        CountingOutput() : ManualOutput(AudioFormat{outputRate, 2}) {}
        void start(AudioRenderTarget& target) override
        {
            ++starts;
            ManualOutput::start(target);
        }
        void stop() override
        {
            ++stops;
            ManualOutput::stop();
        }
    };
    CountingOutput* output = nullptr;
    StemMixer mixer([&] {
        auto owned = std::make_unique<CountingOutput>();
        output = owned.get();
        return std::make_unique<AudioEngine>(std::move(owned));
    });
    QTemporaryDir dir;
    mixer.load(fixtures::write(dir.filePath("a.wav"), clicks(4, 44100, 2, {0.5, 1.5})), "a");
    mixer.load(fixtures::write(dir.filePath("b.wav"), clicks(4, 22050, 1, {0.5, 1.5})), "b");
    mixer.play();
    renderMix(mixer, int64_t(0.3 * outputRate));
    ASSERT_EQ(output->starts, 1);
    mixer.seek(1.2);
    EXPECT_TRUE(mixer.isPlaying());
    EXPECT_EQ(output->starts, 1);
    EXPECT_EQ(output->stops, 0);
    const auto samples = renderMix(mixer, int64_t(0.6 * outputRate));
    const auto heard = clickFrames(samples);
    ASSERT_EQ(heard.size(), 1u); // both stems' clicks at 1.5 s, on the same frames
    const double songTime = mixer.position() - (double(samples.size()) - heard[0]) / outputRate;
    EXPECT_NEAR(songTime, 1.5, 0.002);

    // A pause keeps the output for a moment (a loop edit, a quick pause and play),
    // and lets it go once it lasts; the next play opens it again.
    mixer.pause();
    EXPECT_EQ(output->stops, 0);
    mixer.setLoop(0.2, 0.6);
    mixer.play();
    EXPECT_EQ(output->starts, 1);
    mixer.pause();
    ASSERT_TRUE(QTest::qWaitFor([&] { return output->stops == 1; }, 2 * StemMixer::idleOutputMilliseconds));
    mixer.play();
    EXPECT_TRUE(mixer.isPlaying());
    EXPECT_EQ(output->starts, 2);
}

// A plain run plays only the stems that reach the cue and ends once the last of
// them has been heard; the next play starts over. A late completion of an older
// run changes nothing.
TEST(StemMixerPlayback, APlainRunEndsAtTheLongestStemAndIgnoresOlderRuns)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.load(fixtures::write(dir.filePath("long.wav"), fixtures::sine(440, 1.0, 22050, 1)), "long");
    mixer.load(fixtures::write(dir.filePath("short.wav"), fixtures::sine(660, 0.6, 22050, 1)), "short");
    mixer.seek(0.7);
    mixer.play();
    ASSERT_TRUE(mixer.isPlaying());
    renderMix(mixer, int64_t(1.0 * outputRate));
    EXPECT_FALSE(mixer.isPlaying());
    EXPECT_DOUBLE_EQ(mixer.cue(), 1.0);

    mixer.play();
    EXPECT_DOUBLE_EQ(mixer.cue(), 0);
    auto& output = static_cast<ManualOutput&>(mixer.engineForTesting()->output());
    output.render(int64_t(1.5 * outputRate)); // its end is posted but not yet taken
    mixer.pause();
    mixer.play(); // a new run: the old run's end must not stop it
    QCoreApplication::processEvents();
    EXPECT_TRUE(mixer.isPlaying());
}

TEST(StemMixerPlayback, LevelsReachThePlayingStems)
{
    QTemporaryDir dir;
    StemMixer mixer(manualEngineFactory());
    mixer.load(fixtures::write(dir.filePath("a.wav"), fixtures::sine(440, 5.0, 44100, 2)), "a");
    mixer.play();
    const double tail = 0.5 * outputRate; // past the start and the time-pitch unit's delay
    EXPECT_GT(rms((renderMix(mixer, int64_t(1.0 * outputRate))), size_t(tail)), 0.2);
    mixer.setMuted("a", true);
    EXPECT_LT(rms((renderMix(mixer, int64_t(1.0 * outputRate))), size_t(tail)), 1e-3);
    mixer.setMuted("a", false);
    mixer.setVolume(0.5f, "a");
    const double half = rms((renderMix(mixer, int64_t(1.0 * outputRate))), size_t(tail));
    EXPECT_NEAR(half, 0.5 * 0.5 / std::sqrt(2.0), 0.03);

    // A replacement while playing keeps the mix playing from where it was.
    const double before = mixer.position();
    mixer.load(fixtures::write(dir.filePath("b.wav"), fixtures::sine(220, 5.0, 22050, 1)), "a");
    EXPECT_TRUE(mixer.isPlaying());
    EXPECT_NEAR(mixer.cue(), before, 0.05);
}

// An output that cannot start, as when no device is there.
class DeadOutput : public ManualOutput
{
public:
    void start(AudioRenderTarget&) override { throw AppError("No audio output device is available."); }
};

TEST(StemMixerPlayback, AnOutputThatFailsIsReportedAndRetried)
{
    QTemporaryDir dir;
    StemMixer mixer([] { return std::make_unique<AudioEngine>(std::make_unique<DeadOutput>()); });
    mixer.load(fixtures::write(dir.filePath("a.wav"), fixtures::sine(440, 1.0)), "a");
    mixer.play();
    EXPECT_FALSE(mixer.isPlaying());
    EXPECT_EQ(mixer.playbackError(), "Could not start audio playback: No audio output device is available.");
    mixer.reset();
    EXPECT_TRUE(mixer.playbackError().isEmpty());
}

} // namespace
