// Timing and sample accuracy of the two players, as figures:
// - loop seams: every frame of 10,000 laps of awkward lengths, song and stems,
//   checked against the frame the loop should play there;
// - first frames: repeated starts straight after scheduling on the real-time path
//   (nothing waits for the disk), on fresh engines and restarted in place on one,
//   counting starts whose first block is exact;
// - seek to sound: the control-thread time of a seek while playing, and the output
//   frames from the seek to the first audible frame;
// - loop edit to sound: a new loop set while playing, pulled at real-time pace as a
//   device pulls, timed from the edit to the first audible frame;
// - short laps under load: 10,000 laps of 10 ms pulled at real-time pace while a
//   busy thread runs on every core, counting the holes (runs of silence) heard.
#include "BenchSupport.h"
#include "audio/GaplessLoopScheduler.h"
#include "audio/StemLoopPlayer.h"
#include "audio/StemMixer.h"
#include "audio/TempoModel.h"
#include "platform/AudioFile.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/PlayerNode.h"
#include "support/AudioFixtures.h"
#include "support/PulledOutput.h"
#include "support/SongPlayerServices.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace
{

constexpr double sampleRate = 44100;
constexpr int64_t rampFrames = 200000;

// Renders `laps` laps of a loop queued by `start` on a player straight into the
// output and counts the frames that are not the ramp frame the loop puts there.
template <typename Start> int64_t seamFaults(int64_t first, const std::vector<int64_t>& lapEnds, Start start)
{
    auto manual = std::make_unique<ManualOutput>(AudioFormat{sampleRate, 1});
    ManualOutput& output = *manual;
    AudioEngine engine(std::move(manual));
    auto player = std::make_shared<PlayerNode>();
    engine.attach(player);
    engine.connect(player, engine.mainMixerNode(), AudioFormat{sampleRate, 1});
    auto keep = start(player);
    engine.start();
    player->play();
    int64_t faults = 0;
    int64_t expected = first;
    size_t lap = 0;
    int64_t frame = 0;
    const int64_t total = lapEnds.back();
    while (frame < total) {
        AudioBuffer buffer = output.render(std::min<int64_t>(4096, total - frame));
        for (int64_t i = 0; i < buffer.frameLength(); ++i, ++frame) {
            if (lap < lapEnds.size() && frame == lapEnds[lap]) {
                ++lap;
                expected = keep.lapFirst;
            }
            const int64_t got = std::llround(double(buffer.channel(0)[i]) * double(rampFrames));
            faults += got != expected;
            expected = got + 1;
        }
    }
    player->stop();
    engine.stop();
    return faults;
}

struct Laps {
    std::shared_ptr<StemLoopPlayer> stems;
    std::shared_ptr<GaplessLoopScheduler> song;
    int64_t lapFirst = 0;
};

void loopSeams(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString ramp = fixtures::write(dir.filePath("ramp.wav"), fixtures::ramp(rampFrames, sampleRate, 1));
    constexpr int laps = 10000;
    int64_t songFaults = 0, stemFaults = 0;
    for (auto _ : state) {
        // Stems: a loop of 445.41 frames from 1.0 s, started mid-loop.
        const double lower = 1.0, upper = 1.0101, cue = 1.005;
        std::vector<int64_t> stemEnds;
        for (int k = 0; k <= laps; ++k)
            stemEnds.push_back(std::llround((double(k) * (upper - lower) + (upper - cue)) * sampleRate));
        stemFaults = seamFaults(std::llround(cue * sampleRate), stemEnds, [&](auto player) {
            Laps l;
            l.stems = StemLoopPlayer::make(StemLoopPlayer::nodeTarget(player, ramp), rampFrames, lower, upper,
                                           cue, sampleRate);
            l.stems->start();
            l.lapFirst = std::llround(lower * sampleRate);
            return l;
        });
        // Song: a loop of 443 frames from frame 30,001, started 100 frames in.
        std::vector<int64_t> songEnds;
        for (int k = 0; k <= laps; ++k)
            songEnds.push_back(343 + int64_t(k) * 443);
        songFaults = seamFaults(30101, songEnds, [&](auto player) {
            Laps l;
            l.song = std::make_shared<GaplessLoopScheduler>(player, ramp, 30001, 443, sampleRate, rampFrames);
            l.song->start(100, 1.0);
            l.lapFirst = 30001;
            return l;
        });
    }
    state.counters["laps"] = laps;
    state.counters["stem_faulty_frames"] = double(stemFaults);
    state.counters["song_faulty_frames"] = double(songFaults);
}

void firstFrames(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString wav = fixtures::write(dir.filePath("m.wav"), fixtures::scaleMelody(0, false, 0, 4.0));
    const QString mp3 = fixtures::toMp3(wav, dir.filePath("m.mp3"));
    // Fresh engines, and one engine whose runs restart in place (a seek: held
    // output, reset graph).
    int starts = 0, exact = 0, inPlaceStarts = 0, inPlaceExact = 0;
    for (auto _ : state) {
        for (const bool inPlace : {false, true}) {
            for (const QString& path : {wav, mp3}) {
                AudioFile file = AudioFile::openForReading(path);
                std::unique_ptr<AudioEngine> engine;
                PulledOutput* output = nullptr;
                std::shared_ptr<PlayerNode> player;
                for (int i = 0; i < 25; ++i) {
                    const int64_t first = int64_t(i) * 7919;
                    file.seek(first);
                    std::vector<float> expected(size_t(512 * file.channels()));
                    file.read(expected.data(), 512);
                    if (!inPlace || !engine) {
                        auto owner = std::make_unique<PulledOutput>(AudioFormat{file.sampleRate(), 2});
                        output = owner.get();
                        engine = std::make_unique<AudioEngine>(std::move(owner));
                        player = std::make_shared<PlayerNode>();
                        engine->attach(player);
                        engine->connect(player, engine->mainMixerNode(),
                                        AudioFormat{file.sampleRate(), file.channels()});
                    } else {
                        engine->hold();
                        player->stop();
                        engine->reset();
                    }
                    player->scheduleSegment(path, first, 50000);
                    engine->prepare();
                    player->play();
                    engine->start();
                    AudioBuffer out(AudioFormat{file.sampleRate(), 2}, 512);
                    output->target->renderOutput(out.channelPointers(), 512, HostClock::now());
                    bool same = true;
                    for (int f = 0; f < 512; ++f)
                        same = same && out.channel(0)[f] == expected[size_t(f * file.channels())];
                    (inPlace ? inPlaceStarts : starts) += 1;
                    (inPlace ? inPlaceExact : exact) += same;
                    if (!inPlace)
                        engine->stop();
                }
                engine->stop();
            }
        }
    }
    state.counters["starts"] = starts;
    state.counters["exact_starts"] = exact;
    state.counters["in_place_starts"] = inPlaceStarts;
    state.counters["exact_in_place_starts"] = inPlaceExact;
}

// Output frames until the first audible frame, rendering `output` in device blocks.
int64_t framesToSound(ManualOutput& output, int channels)
{
    int64_t rendered = 0;
    while (rendered < int64_t(sampleRate)) {
        AudioBuffer buffer = output.render(512);
        for (int64_t f = 0; f < buffer.frameLength(); ++f)
            for (int c = 0; c < channels; ++c)
                if (std::fabs(buffer.channel(c)[f]) > 1e-4f)
                    return rendered + f;
        rendered += buffer.frameLength();
    }
    return -1;
}

// Seeks while playing, once per iteration, and reports the control-thread time of
// the seek and the output time from the seek to the first audible frame.
template <typename Seek, typename Output> void seekFigures(benchmark::State& state, Seek seek, Output output)
{
    double seekSeconds = 0;
    int64_t frames = 0;
    int n = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        seek(n);
        seekSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        frames += framesToSound(*output(), 2);
        ++n;
    }
    state.counters["seek_call_ms"] = seekSeconds / n * 1000;
    state.counters["to_sound_ms"] = double(frames) / n / sampleRate * 1000;
}

void songSeekToSound(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("s.wav"), fixtures::scaleMelody(0, false, 0, 20.0));
    ManualOutput* output = nullptr;
    TempoModel::Services services = songPlayerServices(20.0, 100.0);
    services.makeEngine = [&] {
        auto manual = std::make_unique<ManualOutput>(AudioFormat{sampleRate, 2});
        output = manual.get();
        return std::make_unique<AudioEngine>(std::move(manual));
    };
    TempoModel model(services);
    model.load(path);
    while (model.busy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    model.play();
    output->render(4096);
    // The output is read after every seek, so a player that made a new one per
    // playback would be measured all the same.
    int newOutputs = 0;
    ManualOutput* first = output;
    seekFigures(
        state,
        [&](int n) {
            model.seek(0.25 + 0.01 * (n % 50));
            newOutputs += output != first;
            first = output;
        },
        [&] { return output; });
    state.counters["new_outputs"] = newOutputs;
    model.stop();
}

void stemSeekToSound(benchmark::State& state)
{
    QTemporaryDir dir;
    StemMixer mixer([] {
        return std::make_unique<AudioEngine>(std::make_unique<ManualOutput>(AudioFormat{sampleRate, 2}));
    });
    for (const char* name : {"vocals", "drums", "bass", "other"})
        mixer.load(fixtures::write(dir.filePath(QString::fromLatin1(name) + ".wav"),
                                   fixtures::scaleMelody(0, false, 0, 20.0)),
                   QString::fromLatin1(name));
    mixer.play();
    auto* output = static_cast<ManualOutput*>(&mixer.engineForTesting()->output());
    output->render(4096);
    seekFigures(
        state, [&](int n) { mixer.seek(5.0 + 0.2 * (n % 50)); }, [&] { return output; });
    mixer.stop();
}

// Pulls an output on the real-time path in device periods at the pace a device
// would, from the moment it is made.
class PacedPull
{
public:
    static constexpr int period = 256;

    PacedPull() : next(std::chrono::steady_clock::now()) {}

    // Waits for the next period's turn and pulls it from `output`; false when the
    // output is not running.
    bool pull(PulledOutput& output)
    {
        next += std::chrono::nanoseconds(int64_t(period * 1e9 / sampleRate));
        std::this_thread::sleep_until(next);
        if (!output.target)
            return false;
        output.target->renderOutput(block.channelPointers(), period, HostClock::now());
        return true;
    }

    bool audible(int frame) const
    {
        return std::fabs(block.channel(0)[frame]) > 1e-4f || std::fabs(block.channel(1)[frame]) > 1e-4f;
    }

private:
    std::chrono::steady_clock::time_point next;
    AudioBuffer block{AudioFormat{sampleRate, 2}, period};
};

// Milliseconds from the start of `edit` to the first audible frame, with the output
// pulled in real time from when the edit returns; at most one second.
template <typename Edit, typename Output> double editToSoundMs(Edit edit, Output output)
{
    const auto begin = std::chrono::steady_clock::now();
    edit();
    const double call = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    PacedPull pull;
    for (int64_t frames = 0; frames < int64_t(sampleRate); frames += PacedPull::period) {
        if (!pull.pull(*output()))
            continue;
        for (int f = 0; f < PacedPull::period; ++f)
            if (pull.audible(f))
                return (call + double(frames + f) / sampleRate) * 1000;
    }
    return 1000;
}

template <typename Edit, typename Output> void editFigures(benchmark::State& state, Edit edit, Output output)
{
    double total = 0, worst = 0;
    int n = 0;
    for (auto _ : state) {
        const double ms = editToSoundMs([&] { edit(n); }, output);
        total += ms;
        worst = std::max(worst, ms);
        ++n;
    }
    state.counters["to_sound_ms"] = total / n;
    state.counters["worst_to_sound_ms"] = worst;
}

TempoModel::Services pulledSongServices(PulledOutput*& output)
{
    TempoModel::Services services = songPlayerServices(20.0, 100.0);
    services.makeEngine = [&output] {
        auto pulled = std::make_unique<PulledOutput>(AudioFormat{sampleRate, 2});
        output = pulled.get();
        return std::make_unique<AudioEngine>(std::move(pulled));
    };
    return services;
}

std::unique_ptr<StemMixer> pulledStems(const QTemporaryDir& dir, const fixtures::Audio& audio)
{
    auto mixer = std::make_unique<StemMixer>([] {
        return std::make_unique<AudioEngine>(std::make_unique<PulledOutput>(AudioFormat{sampleRate, 2}));
    });
    for (const char* name : {"vocals", "drums", "bass", "other"})
        mixer->load(fixtures::write(dir.filePath(QString::fromLatin1(name) + ".wav"), audio),
                    QString::fromLatin1(name));
    return mixer;
}

PulledOutput* stemOutput(const StemMixer& mixer)
{
    AudioEngine* engine = mixer.engineForTesting();
    return engine ? static_cast<PulledOutput*>(&engine->output()) : nullptr;
}

void songLoopEditToSound(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("s.wav"), fixtures::sine(440, 20.0));
    PulledOutput* output = nullptr;
    TempoModel model(pulledSongServices(output));
    model.load(path);
    while (model.busy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    model.play();
    // Setting a passage stops playback; the edit plays it at once.
    editFigures(
        state,
        [&](int n) {
            const double start = 1.0 + 0.3 * (n % 40);
            model.setPassage(start, start + 2.0);
            model.play();
        },
        [&] { return output; });
    model.stop();
}

void stemLoopEditToSound(benchmark::State& state)
{
    QTemporaryDir dir;
    auto mixer = pulledStems(dir, fixtures::sine(440, 20.0));
    mixer->play();
    editFigures(
        state,
        [&](int n) {
            const double start = 1.0 + 0.3 * (n % 40);
            mixer->setLoop(start, start + 2.0);
        },
        [&] { return stemOutput(*mixer); });
    mixer->stop();
}

// A busy thread on every core until stopped, or for `limit` at most.
class BusyCores
{
public:
    explicit BusyCores(std::chrono::seconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            threads.emplace_back([this, until] {
                volatile double sink = 1;
                while (!done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
                    for (int k = 0; k < 10000; ++k)
                        sink = sink * 1.0000001 + 1e-9;
            });
    }
    ~BusyCores()
    {
        done = true;
        for (std::thread& t : threads)
            t.join();
    }

private:
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
};

constexpr int shortLaps = 10000;
constexpr double shortLap = 0.01;

// Pulls `laps` laps of `lapSeconds` from `output` at real-time pace under load and
// counts the holes: runs of 32 frames or more of silence after the first sound.
// `audibleSeconds` gets how much of it sounded.
template <typename Output>
int64_t holesUnderLoad(Output output, double laps, double lapSeconds, double& audibleSeconds)
{
    BusyCores load(std::chrono::seconds(int(laps * lapSeconds) + 30));
    PacedPull pull;
    const int64_t total = int64_t(laps * lapSeconds * sampleRate);
    int64_t holes = 0, quiet = 0;
    bool sounded = false;
    for (int64_t frames = 0; frames < total; frames += PacedPull::period) {
        if (!pull.pull(*output()))
            continue;
        for (int f = 0; f < PacedPull::period; ++f) {
            if (pull.audible(f)) {
                audibleSeconds += 1 / sampleRate;
                sounded = true;
                quiet = 0;
            } else if (sounded && ++quiet == 32) {
                ++holes;
            }
        }
    }
    return holes;
}

void songShortLapsUnderLoad(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("s.wav"), fixtures::sine(441, 5.0));
    PulledOutput* output = nullptr;
    TempoModel model(pulledSongServices(output));
    model.load(path);
    while (model.busy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    int64_t holes = 0;
    double audible = 0;
    for (auto _ : state) {
        model.setPassage(1.0, 1.0 + shortLap);
        model.play();
        holes = holesUnderLoad([&] { return output; }, shortLaps, shortLap, audible);
        model.stop();
    }
    state.counters["laps"] = shortLaps;
    state.counters["holes"] = double(holes);
    state.counters["audible_s"] = audible;
}

void stemShortLapsUnderLoad(benchmark::State& state)
{
    QTemporaryDir dir;
    auto mixer = pulledStems(dir, fixtures::sine(441, 5.0));
    int64_t holes = 0;
    double audible = 0;
    for (auto _ : state) {
        mixer->setLoop(1.0, 1.0 + shortLap);
        mixer->playFromLoop();
        holes = holesUnderLoad([&] { return stemOutput(*mixer); }, shortLaps, shortLap, audible);
        mixer->stop();
    }
    state.counters["laps"] = shortLaps;
    state.counters["holes"] = double(holes);
    state.counters["audible_s"] = audible;
}

} // namespace

BENCHMARK(loopSeams)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(firstFrames)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(songSeekToSound)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(stemSeekToSound)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(songLoopEditToSound)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(stemLoopEditToSound)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(songShortLapsUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(stemShortLapsUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bench::runAll(argc, argv);
    return 0;
}
