// The song player's render path: player → time-pitch → main mixer, pulled in
// 512-frame buffers from a manual output as a sound device would, stereo 44.1 kHz.
// Reports the CPU time per second of audio as a fraction of one core (every thread
// of the process counts: the render, the disk reader and the completions).
#include "BenchSupport.h"
#include "audio/TempoModel.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "support/AudioFixtures.h"
#include "support/SongPlayerServices.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>

namespace
{

constexpr double sampleRate = 44100;
constexpr int bufferFrames = 512;

// Processor time summed over all the process's threads, so only differences between two readings
// mean anything; work done off the calling thread is counted too.
double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Player {
    // Declared first, so it is destroyed last: the directory holding song.wav outlives the model
    // that loaded it.
    QTemporaryDir dir;
    // Not owned: the engine takes the output, and this pointer stays null until makeEngine runs.
    // It is valid only as long as that engine lives.
    ManualOutput* output = nullptr;
    std::unique_ptr<TempoModel> model;

    explicit Player(double seconds)
    {
        const QString path = fixtures::write(dir.filePath("song.wav"),
                                             fixtures::scaleMelody(9, true, 0, seconds, sampleRate, 2));
        TempoModel::Services services = songPlayerServices(seconds, 100.0);
        // Captures this to hand the output back, so a Player must stay at its address while the
        // model can still call it.
        services.makeEngine = [this] {
            auto manual = std::make_unique<ManualOutput>(AudioFormat{sampleRate, 2});
            output = manual.get();
            return std::make_unique<AudioEngine>(std::move(manual));
        };
        model = std::make_unique<TempoModel>(services);
        // Loading goes on after this call returns, so events are pumped until the model is no
        // longer busy; the constructor leaves a player that is ready to play.
        model->load(path);
        while (model->busy())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
};

void songPlayerRender(benchmark::State& state, double rate, double semitones)
{
    Player player(30.0);
    player.model->setTargetBPM(100 * rate);
    player.model->setSemitones(semitones);
    player.model->toggleLoop(); // the whole song, so the bench never runs out
    player.model->play();
    if (!player.model->playing()) {
        state.SkipWithError("playback did not start");
        return;
    }
    AudioBuffer buffer(AudioFormat{sampleRate, 2}, bufferFrames);
    // Warm up past the stretcher's start.
    for (int i = 0; i < 64; ++i)
        player.output->render(bufferFrames, buffer);

    int64_t frames = 0;
    // Read after the warm-up, so those 64 buffers (32,768 frames, about 0.74 s) stay out of both
    // the time and the frame count.
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        player.output->render(bufferFrames, buffer);
        benchmark::DoNotOptimize(buffer.channel(0)[0]);
        frames += bufferFrames;
    }
    const double cpu = processCpuSeconds() - cpuStart;
    // Seconds of output, not of song: 0.5 s of processor time for 10 s rendered gives 0.05,
    // whatever the tempo.
    state.counters["core_fraction"] = cpu / (double(frames) / sampleRate);
    state.counters["realtime_x"] =
        benchmark::Counter(double(frames) / sampleRate, benchmark::Counter::kIsRate);
    player.model->stop();
}

void framesToFirstAudibleFrame(benchmark::State& state)
{
    Player player(5.0);
    player.model->setTargetBPM(80);
    player.model->setSemitones(2);
    AudioBuffer buffer(AudioFormat{sampleRate, 2}, bufferFrames);
    int64_t firstAudible = -1;
    for (auto _ : state) {
        player.model->play();
        int64_t rendered = 0;
        firstAudible = -1;
        // Gives up after one second of output (87 buffers); firstAudible then stays -1.
        while (firstAudible < 0 && rendered < int64_t(sampleRate)) {
            player.output->render(bufferFrames, buffer);
            for (int64_t f = 0; f < buffer.frameLength(); ++f)
                if (std::fabs(buffer.channel(0)[f]) > 1e-4f || std::fabs(buffer.channel(1)[f]) > 1e-4f) {
                    // Counted from play(): a hit at frame 100 of the third buffer is 2 × 512 + 100
                    // = 1124, about 25.5 ms.
                    firstAudible = rendered + f;
                    break;
                }
            rendered += buffer.frameLength();
        }
        player.model->stop();
        // Back to the start, so each pass begins from the same place in the song.
        player.model->setPlayhead(0);
    }
    // The last pass's figure, not a mean.
    state.counters["frames"] = double(firstAudible);
    state.counters["milliseconds"] = double(firstAudible) / sampleRate * 1000;
}

} // namespace

BENCHMARK_CAPTURE(songPlayerRender, rate_0_8_plus_2_semitones, 0.8, 2.0)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(songPlayerRender, rate_0_5, 0.5, 0.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(songPlayerRender, rate_2_0, 2.0, 0.0)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(framesToFirstAudibleFrame)->Iterations(3);

int main(int argc, char** argv)
{
    // The final 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    bench::runAll(argc, argv);
    return 0;
}
