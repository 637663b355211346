// Every way a run of either player ends (a seek, a pause, a loop restart) fades the
// sound out instead of cutting it: rendered offline, no step between two output
// samples from the event to the next run's first sound is larger than the music's
// own largest step.
#include "StemMixerHarness.h"
#include "audio/StemMixer.h"
#include "audio/TempoModel.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "support/AudioFixtures.h"
#include "support/SongPlayerServices.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{

constexpr double sampleRate = 44100;
constexpr double songSeconds = 6.0;

float largestStep(const std::vector<float>& samples, size_t from = 1)
{
    float largest = 0;
    for (size_t i = std::max<size_t>(from, 1); i < samples.size(); ++i)
        largest = std::max(largest, std::fabs(samples[i] - samples[i - 1]));
    return largest;
}

enum class Event { seek, pause, loopRestart };

const char* name(Event e)
{
    return e == Event::seek ? "seek" : e == Event::pause ? "pause" : "loop restart";
}

// The music's own largest step while it plays, then the largest step from the last
// sample before `event` to the next run's first sound (or 0.4 s after the event).
struct Steps {
    float own = 0;
    float around = 0;
};

Steps measure(const std::function<std::vector<float>(double)>& render, const std::function<void()>& event)
{
    // The first 0.3 s hold the time-pitch unit's start; the music's step is taken after.
    const std::vector<float> before = render(0.8);
    Steps steps;
    steps.own = largestStep(before, size_t(0.3 * sampleRate));
    event();
    std::vector<float> after = {before.back()};
    const std::vector<float> rest = render(0.4);
    after.insert(after.end(), rest.begin(), rest.end());
    // Up to where the next run (if any) sets in: a run's onset comes out of the
    // time-pitch unit as it comes, the cut before it is what must not click.
    size_t onset = size_t(AudioEngine::fadeOutFrames(sampleRate)) + 1;
    while (onset < after.size() && std::fabs(after[onset]) < 1e-3f)
        ++onset;
    after.resize(std::min(onset, after.size()));
    steps.around = largestStep(after);
    return steps;
}

TEST(ClickFreeTransport, SeekPauseAndLoopRestartFadeOutInBothPlayers)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("tone.wav"), fixtures::sine(220, songSeconds));
    for (const double rate : {0.5, 1.0, 2.0}) {
        for (const Event event : {Event::seek, Event::pause, Event::loopRestart}) {
            SCOPED_TRACE(testing::Message() << name(event) << " at rate " << rate);
            {
                SCOPED_TRACE("song");
                ManualOutput* output = nullptr;
                TempoModel::Services services = songPlayerServices(songSeconds, 120.0);
                services.makeEngine = [&] {
                    auto manual = std::make_unique<ManualOutput>(AudioFormat{sampleRate, 2});
                    output = manual.get();
                    return std::make_unique<AudioEngine>(std::move(manual));
                };
                TempoModel model(services);
                model.load(path);
                ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 5000));
                model.setTargetBPM(120 * rate);
                model.setLocator(true, 0.05);
                model.setLocator(false, 0.95);
                model.play();
                ASSERT_TRUE(model.playing());
                const auto render = [&](double seconds) {
                    AudioBuffer buffer = output->render(int64_t(std::llround(seconds * sampleRate)));
                    QCoreApplication::processEvents();
                    return std::vector<float>(buffer.channel(0), buffer.channel(0) + buffer.frameLength());
                };
                const Steps steps = measure(render, [&] {
                    if (event == Event::seek)
                        model.seek(0.5);
                    else if (event == Event::pause)
                        model.stop();
                    else
                        model.toggleLoop(); // restarts from the heard position, now looping
                });
                EXPECT_GT(steps.own, 0.005f);
                EXPECT_LE(steps.around, steps.own * 1.05f)
                    << "a click of " << steps.around / steps.own << " times the music's largest step";
                model.stop();
            }
            {
                SCOPED_TRACE("stems");
                StemMixer mixer(manualEngineFactory());
                mixer.load(path, "other");
                mixer.load(path, "bass");
                mixer.setTargetBPM(120 * rate);
                mixer.play();
                ASSERT_TRUE(mixer.isPlaying());
                const auto render = [&](double seconds) {
                    return renderMix(mixer, int64_t(std::llround(seconds * sampleRate)));
                };
                const Steps steps = measure(render, [&] {
                    if (event == Event::seek)
                        mixer.seek(3.0);
                    else if (event == Event::pause)
                        mixer.pause();
                    else
                        mixer.setLoop(0.2, 1.2); // restarts at the new loop's start
                });
                EXPECT_GT(steps.own, 0.005f);
                EXPECT_LE(steps.around, steps.own * 1.05f)
                    << "a click of " << steps.around / steps.own << " times the music's largest step";
                mixer.stop();
            }
        }
    }
}

} // namespace
