// Playback through the engine with a manual output and its simulated clock.
#include "audio/GaplessLoopScheduler.h"
#include "audio/SyncProbe.h"
#include "audio/TempoModel.h"
#include "platform/AppError.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"
#include "support/AudioFixtures.h"
#include "support/SongPlayerServices.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace
{

constexpr double sampleRate = 44100;
constexpr int cycle = 512;

// An output whose device cannot be opened, as on a machine without sound.
class NoDeviceOutput : public AudioOutput
{
public:
    AudioFormat format() const override { return {44100, 2}; }
    void start(AudioRenderTarget&) override { throw AppError("No audio output device is available."); }
    void stop() override {}
    bool isOffline() const override { return false; }
    uint64_t hostTimeNow() const override { return 1; }
    double latencySeconds() const override { return 0; }
    uint32_t deviceId() const override { return 0; }
    OutputDeviceLatency measureLatency() const override { return {}; }
};

// A manual output that counts how often outputs are opened and let go.
struct OutputCounts {
    int starts = 0, stops = 0;
};
struct CountingOutput : ManualOutput {
    OutputCounts& counts;
    CountingOutput(AudioFormat format, OutputCounts& counts) : ManualOutput(format), counts(counts) {}
    void start(AudioRenderTarget& target) override
    {
        ++counts.starts;
        ManualOutput::start(target);
    }
    void stop() override
    {
        ++counts.stops;
        ManualOutput::stop();
    }
};

// A song player on a manual output; every engine the player makes gets a fresh
// output, and the nodes of the current graph are kept for inspection.
struct Rig {
    QTemporaryDir dir;
    QString path;
    std::unique_ptr<TempoModel> model;
    ManualOutput* output = nullptr;
    int enginesMade = 0;
    OutputCounts outputs;
    AudioEngine* engine = nullptr;
    PlayerNode* player = nullptr;
    TimePitchNode* pitch = nullptr;
    bool noDevice = false;
    double outputRate = sampleRate; // the simulated device's rate

    // Channel 0 of what the player node hands to the time-pitch unit.
    bool tapPlayer = false;
    std::mutex fedLock;
    std::vector<float> fed;

    // `analysedSeconds` stands in for an analysis that finds the song longer than
    // the file reads (0 = the file's own length).
    explicit Rig(const fixtures::Audio& audio, double analysedSeconds = 0)
    {
        path = fixtures::write(dir.filePath("song.wav"), audio);
        const double seconds =
            analysedSeconds > 0 ? analysedSeconds : double(audio.frames()) / audio.sampleRate;
        TempoModel::Services services = songPlayerServices(seconds, 120.0);
        services.makeEngine = [this]() -> std::unique_ptr<AudioEngine> {
            if (noDevice)
                return std::make_unique<AudioEngine>(std::make_unique<NoDeviceOutput>());
            auto manual = std::make_unique<CountingOutput>(AudioFormat{outputRate, 2}, outputs);
            output = manual.get();
            ++enginesMade;
            return std::make_unique<AudioEngine>(std::move(manual));
        };
        services.graphMade = [this](AudioEngine& e, PlayerNode& p, TimePitchNode& t) {
            engine = &e;
            player = &p;
            pitch = &t;
            if (tapPlayer)
                p.installTap(cycle, [this](const AudioBuffer& buffer, const AudioTime&) {
                    std::lock_guard guard(fedLock);
                    fed.insert(fed.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
                });
        };
        model = std::make_unique<TempoModel>(services);
        model->load(path);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->busy(); }, 5000));
    }
    // The engine goes first: its taps write into the members below it.
    ~Rig() { model.reset(); }

    // Renders like a device would, one cycle at a time, and lets posted work run.
    std::vector<float> render(double seconds)
    {
        std::vector<float> left;
        auto frames = int64_t(std::llround(seconds * sampleRate));
        while (frames > 0) {
            const int n = int(std::min<int64_t>(frames, cycle));
            AudioBuffer buffer = output->render(n);
            left.insert(left.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
            frames -= n;
            // A view asks for the playhead on every display frame while playing.
            model->heardPlayhead(0);
        }
        QCoreApplication::processEvents();
        return left;
    }

    std::vector<float> fedFrames(size_t atLeast)
    {
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                std::lock_guard guard(fedLock);
                return fed.size() >= atLeast;
            },
            5000));
        std::lock_guard guard(fedLock);
        return fed;
    }

    double latency() const { return pitch->latencySeconds(); }
};

// Frames at which a click begins: the first sample of 0.05 or more after at least
// 1,000 quieter frames.
std::vector<int64_t> clickOnsets(const std::vector<float>& samples)
{
    std::vector<int64_t> onsets;
    int64_t quiet = 1000;
    for (size_t i = 0; i < samples.size(); ++i) {
        const bool loud = std::fabs(samples[i]) >= 0.05f;
        if (loud && quiet >= 1000)
            onsets.push_back(int64_t(i));
        quiet = loud ? 0 : quiet + 1;
    }
    return onsets;
}

} // namespace

TEST(TempoModelPlayback, LoopLapsJoinWithoutMissingOrRepeatedFrames)
{
    // A 1 s ramp whose sample values name their frame, read where the player hands
    // it to the time-pitch unit.
    const int64_t frames = 44100;
    struct Case {
        const char* name;
        double loopStart, loopEnd, playhead;
        int64_t first, end, start; // frames expected
        double rate = 1;
    };
    const Case cases[] = {
        {"starts at the playhead inside the loop", 0.25, 0.5, 0.4, 11025, 22050, 17640},
        {"starts at the loop start from before it", 0.25, 0.5, 0.1, 11025, 22050, 11025},
        {"starts at the loop start from after it", 0.25, 0.5, 0.75, 11025, 22050, 11025},
        {"a loop past the file's end stops at its last frame", 0.75, 1.4, 0.8, 33075, 44100, 35280},
        // The unit pulls up to 4096 frames at once: two laps queued would run dry.
        {"a 10 ms loop at four times the speed", 0.25, 0.26, 0.25, 11025, 11466, 11025, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(fixtures::ramp(frames), 1.5);
        rig.tapPlayer = true;
        rig.model->setTargetBPM(120 * c.rate);
        rig.model->setPassage(c.loopStart, c.loopEnd);
        rig.model->setPlayhead(c.playhead);
        rig.model->play();
        ASSERT_TRUE(rig.model->playing());
        rig.render(1.5);

        const std::vector<float> fed = rig.fedFrames(size_t(1.2 * sampleRate));
        int64_t expected = c.start;
        int laps = 0;
        for (size_t i = 0; i < fed.size(); ++i) {
            const int64_t index = std::llround(double(fed[i]) * double(frames));
            ASSERT_EQ(index, expected) << "at fed frame " << i;
            expected = index + 1;
            if (expected == c.end) {
                expected = c.first;
                ++laps;
            }
        }
        EXPECT_GE(laps, 3);
    }
}

TEST(TempoModelPlayback, LoopKeepsTheClickSpacingThroughTheTimePitchUnit)
{
    // Clicks every 0.25 s; the loop 0.1…0.9 s holds those at 0.25, 0.5 and 0.75 s,
    // so the heard gaps run 0.25, 0.25, 0.3 (across the seam), lap after lap.
    Rig rig(fixtures::clickTrack(240, 2.0));
    rig.model->setPassage(0.1, 0.9);
    rig.model->play();
    ASSERT_TRUE(rig.model->playing());
    ASSERT_FLOAT_EQ(rig.pitch->rate(), 1.0f);
    const std::vector<int64_t> onsets = clickOnsets(rig.render(3.5));
    ASSERT_GE(onsets.size(), 10u);
    const double pattern[] = {0.25, 0.25, 0.3};
    for (size_t i = 1; i < onsets.size(); ++i) {
        const double gap = double(onsets[i] - onsets[i - 1]) / sampleRate;
        EXPECT_NEAR(gap, pattern[(i - 1) % 3], 0.001) << "gap " << i;
    }
}

TEST(TempoModelPlayback, HeardPlayheadFollowsTheRenderedAudio)
{
    // One click at 0.5 s of the song; the output frame it comes out at says which
    // song time the listener hears then, and the clock runs on from there.
    struct Case {
        double rate;
        double tolerance; // song seconds
    };
    // At double speed the stretcher places a transient a few frames off, so the
    // click itself is only known to about a millisecond of listening time there.
    for (const auto [rate, tolerance] : {Case{1.0, 0.001}, Case{0.8, 0.001}, Case{2.0, 0.0025}}) {
        SCOPED_TRACE(rate);
        Rig rig(fixtures::clickTrack(10, 3.0, 44100, 2, 0.5));
        EXPECT_FALSE(rig.model->heardPlayhead(0).has_value());
        rig.model->setTargetBPM(120 * rate);
        rig.model->setPlayhead(0.2);
        rig.model->play();
        ASSERT_TRUE(rig.model->playing());
        EXPECT_EQ(rig.model->heardPlayhead(0), 0.2); // nothing rendered yet: holds still

        const std::vector<int64_t> onsets = clickOnsets(rig.render(0.6));
        ASSERT_EQ(onsets.size(), 1u);
        const double heard = 0.5 + (0.6 - double(onsets[0]) / sampleRate) * rate;
        EXPECT_NEAR(*rig.model->heardPlayhead(0), heard, tolerance);
        EXPECT_NEAR(*rig.model->heardPlayhead(0.1), heard + 0.1 * rate, tolerance);
        EXPECT_NEAR(*rig.model->heardPlayhead(-1), heard, tolerance);

        // Never past the end without a loop.
        EXPECT_EQ(*rig.model->heardPlayhead(60), 3.0);

        // stop() parks the playhead where the listener is.
        rig.model->stop();
        EXPECT_NEAR(rig.model->playhead(), heard, tolerance);
        EXPECT_FALSE(rig.model->heardPlayhead(0).has_value());
    }
}

// Plays a click every 0.25 s of song time, switching the rate at the given output
// seconds, and returns, for every click heard, the output seconds it is heard at
// and how far the playhead read at that moment lies from the click's song time
// (seconds; positive = ahead of the sound).
std::vector<std::pair<double, double>>
playheadErrorsAtClicks(Rig& rig, const std::vector<std::pair<double, double>>& rates, double seconds)
{
    rig.model->setTargetBPM(120 * rates.front().second);
    rig.model->setPlayhead(0.1);
    rig.model->play();
    EXPECT_TRUE(rig.model->playing());
    const double outRate = rig.outputRate;
    std::vector<float> left;
    std::vector<std::pair<int64_t, double>> readings; // output frame → playhead then
    size_t next = 1;
    while (double(left.size()) < seconds * outRate) {
        if (next < rates.size() && double(left.size()) >= rates[next].first * outRate) {
            rig.model->setTargetBPM(120 * rates[next].second);
            rig.model->updateRate();
            ++next;
        }
        AudioBuffer buffer = rig.output->render(cycle);
        left.insert(left.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
        readings.emplace_back(int64_t(left.size()), *rig.model->heardPlayhead(0));
    }
    std::vector<std::pair<double, double>> errors;
    for (const int64_t onset : clickOnsets(left)) {
        // The playhead at the onset, between the readings either side of it.
        auto after = std::lower_bound(readings.begin(), readings.end(), onset,
                                      [](const auto& r, int64_t f) { return r.first < f; });
        if (after == readings.begin() || after == readings.end())
            continue;
        const auto before = after - 1;
        const double t = double(onset - before->first) / double(after->first - before->first);
        const double playhead = before->second + t * (after->second - before->second);
        const double click = std::round(playhead / 0.25) * 0.25;
        errors.emplace_back(double(onset) / outRate, playhead - click);
    }
    return errors;
}

// The playhead must follow what is heard through any number of live rate changes,
// whatever the device's rate: a rate change is heard only once it has passed the
// time-pitch unit, and a rate converter before the device holds frames too.
// The playhead must follow what is heard through any number of live rate changes,
// whatever the device's rate: a rate change is heard only once it has passed the
// time-pitch unit, and a rate converter before the device holds frames too. Where
// the stretcher itself puts a stretched click (a millisecond or two either way, by
// rate) is the same whether the rate was set before the start or changed while
// playing, so each stretch of playback is held to a run at that rate throughout.
TEST(TempoModelPlayback, HeardPlayheadFollowsLiveRateChanges)
{
    struct Case {
        double outputRate;
        std::vector<std::pair<double, double>> rates; // (output seconds, rate from then)
    };
    const Case cases[] = {
        {44100, {{0, 1.0}, {1.03, 2.0}, {2.51, 1.0}, {3.77, 0.5}}},
        {44100, {{0, 1.0}, {1.01, 0.5}, {2.52, 0.8}, {3.53, 1.25}}},
        {48000, {{0, 1.0}, {1.0, 0.8}, {2.5, 1.0}}},
    };
    constexpr double settle = 0.15; // output seconds after a change before its clicks count
    // The mean error of the clicks heard between two output times.
    const auto meanError = [](const std::vector<std::pair<double, double>>& errors, double from, double to) {
        double sum = 0;
        int n = 0;
        for (const auto& [when, error] : errors)
            if (when >= from && when < to) {
                sum += error;
                ++n;
            }
        EXPECT_GE(n, 3) << "clicks between " << from << " and " << to << " s";
        return n > 0 ? sum / n : 0.0;
    };
    std::map<double, double> reference; // rate → mean error of a run at that rate throughout
    for (const double rate : {1.0, 2.0, 0.5, 0.8, 1.25}) {
        Rig rig(fixtures::clickTrack(240, 10.0, sampleRate, 2, 0.0));
        reference[rate] = meanError(playheadErrorsAtClicks(rig, {{0, rate}}, 2.0), settle, 2.0);
    }
    double worst = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "output " << c.outputRate << " Hz, " << c.rates.size() << " rates");
        Rig rig(fixtures::clickTrack(240, 10.0, sampleRate, 2, 0.0));
        rig.outputRate = c.outputRate;
        const auto errors = playheadErrorsAtClicks(rig, c.rates, 5.6);
        for (size_t i = 0; i < c.rates.size(); ++i) {
            const double from = c.rates[i].first + settle;
            const double to = i + 1 < c.rates.size() ? c.rates[i + 1].first : 5.6;
            const double off = meanError(errors, from, to) - reference[c.rates[i].second];
            EXPECT_NEAR(off, 0.0, 0.001) << "at rate " << c.rates[i].second << " from " << from << " s";
            worst = std::max(worst, std::fabs(off));
        }
    }
    std::printf("playhead after rate changes: worst %.2f ms from a run at that rate throughout\n",
                worst * 1000);
}

TEST(TempoModelPlayback, HeardPlayheadWrapsAroundTheLoop)
{
    // Loop 1.0…1.5 s from 1.25 s with a click at 1.3 s: heard at every lap.
    Rig rig(fixtures::clickTrack(1, 2.0, sampleRate, 2, 1.3));
    rig.model->setPassage(1.0, 1.5);
    rig.model->setPlayhead(1.25);
    rig.model->play();
    const std::vector<int64_t> onsets = clickOnsets(rig.render(0.2));
    ASSERT_EQ(onsets.size(), 1u);
    // Output frame of the click → song time 1.3 s; the heard clock runs from there.
    const double clickAt = double(onsets[0]) / sampleRate;
    for (int i = 0; i < 8; ++i) {
        if (i > 0)
            rig.render(0.2);
        const double now = 0.2 * (i + 1);
        const double expected = 1.0 + std::fmod(0.3 + (now - clickAt), 0.5);
        EXPECT_NEAR(*rig.model->heardPlayhead(0), expected, 0.001) << "after " << now << " s";
    }
}

TEST(TempoModelPlayback, SongEndStopsAtTheDurationAndTheNextPlayStartsOver)
{
    Rig rig(fixtures::sine(440, 0.5));
    rig.model->setPlayhead(0.3);
    rig.model->play();
    rig.render(0.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.model->playing(); }, 2000));
    EXPECT_EQ(rig.model->playhead(), 0.5);
    EXPECT_EQ(rig.model->meters()->left(), 0);

    rig.model->play();
    ASSERT_TRUE(rig.model->playing());
    EXPECT_EQ(rig.model->heardPlayhead(0), 0.0);
}

TEST(TempoModelPlayback, ACompletionOfAnEarlierPlaybackChangesNothing)
{
    Rig rig(fixtures::sine(440, 0.5));
    rig.model->setPlayhead(0.45);
    rig.model->play();
    // The segment plays back, and its completion is posted but not yet delivered.
    for (int i = 0; i < 40; ++i)
        rig.output->render(cycle);
    rig.model->stop();
    rig.model->setPlayhead(0.1);
    rig.model->play();
    QCoreApplication::processEvents();
    QTest::qWait(20);
    EXPECT_TRUE(rig.model->playing());
    EXPECT_EQ(rig.model->status(), QStringLiteral("Playing • pitch preserved."));
}

TEST(TempoModelPlayback, StoppedSchedulerQueuesNoMoreLaps)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("ramp.wav"), fixtures::ramp(4000));
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped);
        auto manual = std::make_unique<ManualOutput>(AudioFormat{sampleRate, 2});
        ManualOutput* output = manual.get();
        AudioEngine engine(std::move(manual));
        auto player = std::make_shared<PlayerNode>();
        engine.attach(player);
        engine.connect(player, engine.mainMixerNode(), AudioFormat{sampleRate, 2});
        GaplessLoopScheduler scheduler(player, path, 1000, 100, sampleRate, 4000);
        scheduler.start(0, 1.0);
        if (stopped)
            scheduler.stop();
        engine.start();
        player->play();
        int64_t sounding = 0;
        for (int i = 0; i < 20; ++i) {
            AudioBuffer buffer = output->render(cycle);
            for (int64_t f = 0; f < buffer.frameLength(); ++f)
                sounding += buffer.channel(0)[f] != 0.0f;
        }
        // The laps queued at the start always play; a stopped scheduler adds nothing
        // after them, a running one keeps the loop going without a gap.
        if (stopped)
            EXPECT_EQ(sounding, 100 * (1 + StemLoopPlayer::lapsAhead(100 / sampleRate)));
        else
            EXPECT_EQ(sounding, 20 * cycle);
        player->stop();
        engine.stop();
    }
}

// One engine serves every playback of a song: a seek while playing and a stop and
// start again neither make a new engine nor open the output again, and each new
// run begins on exactly the frame asked for. With the time-pitch unit bypassed the
// output carries the player's frames as they are, so that can be read there.
TEST(TempoModelPlayback, SeeksAndRestartsKeepTheOutputOpenAndStartOnTheFrameAskedFor)
{
    const int64_t frames = 3 * 44100;
    Rig rig(fixtures::ramp(frames));
    rig.model->setVolume(1.0);
    const auto frameAt = [&](float value) { return std::llround(double(value) * double(frames)); };
    // The first `count` frames rendered next, as ramp frame numbers.
    const auto next = [&](int64_t count) {
        std::vector<int64_t> heard;
        for (const float v : rig.render(double(count) / sampleRate))
            heard.push_back(frameAt(v));
        return heard;
    };
    // After a seek the run before fades out over the new run's first frames.
    const auto expectRunFrom = [](const std::vector<int64_t>& heard, int64_t first, size_t from = 0) {
        for (size_t i = from; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], first + int64_t(i)) << "frame " << i << " of the run";
    };
    const size_t fade = size_t(AudioEngine::fadeOutFrames(sampleRate));

    rig.model->play();
    ASSERT_TRUE(rig.model->playing());
    rig.pitch->setBypass(true);
    expectRunFrom(next(4096), 0);

    struct Step {
        const char* name;
        double fraction; // a seek to it, or (negative) a stop and a start
    };
    for (const Step step : {Step{"seek forward", 0.5}, Step{"seek back", 0.1234567}, Step{"restart", -1},
                            Step{"seek to an odd frame", 0.7777777}, Step{"restart", -1}}) {
        SCOPED_TRACE(step.name);
        int64_t first = 0;
        if (step.fraction >= 0) {
            rig.model->seek(step.fraction);
            first = int64_t(step.fraction * 3.0 * sampleRate);
        } else {
            rig.model->play(); // stops: the playhead parks where the listener is
            ASSERT_FALSE(rig.model->playing());
            // The output plays the fade-out and then silence meanwhile.
            const std::vector<float> paused = rig.render(0.05);
            EXPECT_TRUE(
                std::all_of(paused.begin() + long(fade), paused.end(), [](float v) { return v == 0.0f; }));
            first = int64_t(rig.model->playhead() * sampleRate);
            rig.model->play();
        }
        ASSERT_TRUE(rig.model->playing());
        expectRunFrom(next(2 * cycle + 77), first, step.fraction >= 0 ? fade : 0);
    }
    EXPECT_EQ(rig.enginesMade, 1);
    EXPECT_EQ(rig.outputs.starts, 1);
    EXPECT_EQ(rig.outputs.stops, 0);

    // A pause that lasts lets the output go; the next start opens it again on the
    // same engine, from the frame where the listener stopped.
    rig.model->play();
    ASSERT_FALSE(rig.model->playing());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return rig.outputs.stops == 1; }, 2 * TempoModel::idleOutputMilliseconds));
    const int64_t resumed = int64_t(rig.model->playhead() * sampleRate);
    rig.model->play();
    EXPECT_EQ(rig.outputs.starts, 2);
    expectRunFrom(next(2 * cycle + 77), resumed);

    // A song loaded afresh lets the output go; its first playback makes a new engine.
    rig.model->load(rig.path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.model->busy(); }, 5000));
    EXPECT_EQ(rig.outputs.stops, 2);
    rig.model->play();
    EXPECT_EQ(rig.enginesMade, 2);
    EXPECT_EQ(rig.outputs.starts, 3);
}

TEST(TempoModelPlayback, RateAndPitch)
{
    struct Case {
        double source, target, rate;
    };
    for (const Case c : {Case{100, 300, 3}, Case{100, 500, 4}, Case{100, 20, 0.25}, Case{0.5, 2, 2},
                         Case{120, 96, 0.8}, Case{120, std::nan(""), 4}, Case{std::nan(""), 120, 4}}) {
        SCOPED_TRACE(testing::Message() << c.source << " → " << c.target);
        EXPECT_DOUBLE_EQ(TempoModel::playbackRate(c.target, c.source), c.rate);
    }

    Rig rig(fixtures::sine(440, 1.0));
    rig.model->setSemitones(-2);
    rig.model->setFineCents(15);
    rig.model->setTargetBPM(96);
    rig.model->updateRate(); // nothing runs yet: no effect, no crash
    rig.model->play();
    EXPECT_FLOAT_EQ(rig.pitch->pitch(), -185);
    EXPECT_FLOAT_EQ(rig.pitch->rate(), 0.8f);
    rig.model->setTargetBPM(300);
    rig.model->updateRate();
    EXPECT_FLOAT_EQ(rig.pitch->rate(), 2.5f);
    rig.model->setSemitones(3);
    EXPECT_FLOAT_EQ(rig.pitch->pitch(), -185); // semitones apply through updatePitch()
    rig.model->updatePitch();
    EXPECT_FLOAT_EQ(rig.pitch->pitch(), 315);
    rig.model->setFineCents(-20); // fine cents apply at once
    EXPECT_FLOAT_EQ(rig.pitch->pitch(), 280);
}

TEST(TempoModelPlayback, FailuresAreShownAndNothingPlays)
{
    Rig rig(fixtures::sine(440, 1.0));
    rig.noDevice = true;
    rig.model->play();
    EXPECT_FALSE(rig.model->playing());
    EXPECT_EQ(rig.model->status(), QStringLiteral("Playback failed: No audio output device is available."));
    EXPECT_FALSE(rig.model->heardPlayhead(0).has_value());
    rig.model->stop(); // releases what the failed start left

    rig.noDevice = false;
    QFile::remove(rig.path);
    rig.model->play();
    EXPECT_FALSE(rig.model->playing());
    EXPECT_TRUE(rig.model->status().startsWith("Playback failed: ")) << rig.model->status().toStdString();

    TempoModel empty;
    empty.play(); // no song: nothing happens
    EXPECT_FALSE(empty.playing());
    EXPECT_EQ(empty.status(), QStringLiteral("Choose a WAV, AIFF, or MP3 file to begin."));
}

TEST(TempoModelPlayback, VolumeAndMuteReachTheMainMixer)
{
    Rig rig(fixtures::sine(440, 1.0));
    rig.model->setVolume(0.6);
    rig.model->setIsMuted(true);
    rig.model->play();
    auto mixer = rig.engine->mainMixerNode();
    EXPECT_EQ(mixer->outputVolume(), 0.0f);
    rig.model->setVolume(0.3);
    EXPECT_EQ(mixer->outputVolume(), 0.0f);
    rig.model->toggleMute();
    EXPECT_FALSE(rig.model->isMuted());
    EXPECT_FLOAT_EQ(mixer->outputVolume(), 0.3f);
}

TEST(TempoModelPlayback, MetersShowTheOutputAndDropAtStop)
{
    Rig rig(fixtures::sine(440, 2.0, sampleRate, 2, 0.5f));
    rig.model->setVolume(1.0);
    rig.model->play();
    rig.render(0.5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.model->meters()->left() > 0.3; }, 2000));
    EXPECT_LE(rig.model->meters()->left(), 0.6);
    EXPECT_GT(rig.model->meters()->right(), 0.3);
    rig.model->stop();
    EXPECT_EQ(rig.model->meters()->left(), 0);
    EXPECT_EQ(rig.model->meters()->right(), 0);
}

TEST(TempoModelPlayback, TransportWhilePlaying)
{
    Rig rig(fixtures::sine(440, 2.0));
    rig.model->setPassage(0.5, 1.0);

    // A seek inside the running loop restarts there with the loop kept.
    rig.model->play();
    rig.model->seek(0.375);
    EXPECT_TRUE(rig.model->playing());
    EXPECT_TRUE(rig.model->loopEnabled());
    EXPECT_EQ(rig.model->heardPlayhead(0), 0.75);

    // Toggling the loop off keeps the place; on again from outside jumps to its start.
    rig.model->toggleLoop();
    EXPECT_TRUE(rig.model->playing());
    EXPECT_FALSE(rig.model->loopEnabled());
    rig.model->seek(0.1);
    EXPECT_EQ(rig.model->heardPlayhead(0), 0.2);
    rig.model->toggleLoop();
    EXPECT_EQ(rig.model->heardPlayhead(0), 0.5);

    // A seek to the end leaves the player stopped there.
    rig.model->seek(1.0);
    EXPECT_FALSE(rig.model->playing());
    EXPECT_EQ(rig.model->playhead(), 2.0);

    // Marker changes stop playback and do not restart it.
    rig.model->toggleLoop();
    EXPECT_FALSE(rig.model->playing());
    rig.model->playFromLoop();
    EXPECT_TRUE(rig.model->playing());
    EXPECT_EQ(rig.model->heardPlayhead(0), 0.5);
    rig.model->setLocator(false, 0.9);
    EXPECT_FALSE(rig.model->playing());
    rig.model->play();
    rig.model->clearLoop();
    EXPECT_FALSE(rig.model->playing());

    // captureState() while playing takes the heard position.
    rig.model->setPlayhead(1.5);
    rig.model->play();
    EXPECT_EQ(rig.model->captureState().position, 1.5);
}

TEST(TempoModelPlayback, TimingProbeLogsTheDelayAndTheClicks)
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath("sync.log");
    {
        SyncProbe::resetForTesting(std::nullopt);
        Rig rig(fixtures::clickTrack(120, 2.0));
        rig.model->play();
        rig.render(1.0);
        rig.model->stop();
        EXPECT_TRUE(SyncProbe::linesForTesting().isEmpty());
    }
    SyncProbe::resetForTesting(logPath);
    {
        Rig rig(fixtures::clickTrack(120, 2.0, sampleRate, 2, 0.1));
        rig.model->play();
        const double latency = rig.latency();
        rig.render(1.5);
        // The probe's lines are written on the main thread as the blocks are heard.
        EXPECT_TRUE(QTest::qWaitFor([] { return SyncProbe::linesForTesting().size() >= 3; }, 10000));
        rig.model->stop();
        const QStringList lines = SyncProbe::linesForTesting();
        ASSERT_GE(lines.size(), 3);
        EXPECT_EQ(lines[0], QString::asprintf("D %.6f rate %.4f", latency, 1.0));
        EXPECT_TRUE(lines[1].startsWith("C ")) << lines[1].toStdString();
        // Clicks at 0.1 and 0.6 s of the song come out of the unit 0.5 s apart.
        const double first = lines[1].mid(2).toDouble();
        const double second = lines[2].mid(2).toDouble();
        EXPECT_NEAR(second - first, 0.5, 0.002);
    }
    SyncProbe::resetForTesting(std::nullopt);
}
