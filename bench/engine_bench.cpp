// CPU cost of the playback graph player → time-pitch → main mixer, rendered in
// 512-frame blocks of stereo 44.1 kHz through the engine's real-time path (no
// waiting for data), with the stream coming from disk through the reader thread.
//
// Counters:
//   cpu_per_audio_s  render-thread CPU seconds per second of audio (fraction of a core)
//   worst_block_ms   the longest single block (wall time), warm-up included
//   worst_of_period  that block over the block period (11.6 ms)
//   steady_worst_of_period  the same after the first second of audio
//   worst_cpu_of_period     the most render-thread CPU one block took, over the period
//                           (wall-time spikes above it are the thread being preempted)
#include "BenchSupport.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"
#include "support/AudioFixtures.h"
#include "support/PlaybackGraph.h"
#include "support/PulledOutput.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace
{

constexpr double rate = 44100;
constexpr int block = 512;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

const QString& musicFile()
{
    static QTemporaryDir dir;
    static const QString path =
        fixtures::write(dir.filePath("music.wav"), fixtures::scaleMelody(2, false, 0, 10.0));
    return path;
}

void playbackGraph(benchmark::State& state)
{
    const float playbackRate = float(state.range(0)) / 100.0f;
    const float cents = float(state.range(1));
    auto output = std::make_unique<PulledOutput>();
    PulledOutput& loop = *output;
    AudioEngine engine(std::move(output));
    const AudioFormat format{rate, 2};
    const auto [player, stretch] = PlaybackGraph::build(engine, format);
    stretch->setRate(playbackRate);
    stretch->setPitch(cents);
    for (int lap = 0; lap < 40; ++lap)
        player->scheduleSegment(musicFile(), 0, int64_t(10 * rate));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the reader fill the first rings
    engine.start();
    player->play();

    AudioBuffer buffer(format, block);
    const double period = block / rate;
    double cpu = 0, worst = 0, steadyWorst = 0, worstCpu = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        const double cpuBefore = threadCpuSeconds();
        const auto before = std::chrono::steady_clock::now();
        loop.target->renderOutput(buffer.channelPointers(), block, HostClock::now());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        const double used = threadCpuSeconds() - cpuBefore;
        cpu += used;
        worstCpu = std::max(worstCpu, used);
        worst = std::max(worst, wall);
        if (blocks * period >= 1.0)
            steadyWorst = std::max(steadyWorst, wall);
        benchmark::DoNotOptimize(buffer.channel(0)[0]);
        ++blocks;
    }
    const double audioSeconds = double(blocks) * period;
    state.counters["cpu_per_audio_s"] = cpu / audioSeconds;
    state.counters["worst_block_ms"] = worst * 1e3;
    state.counters["worst_of_period"] = worst / period;
    state.counters["steady_worst_of_period"] = steadyWorst / period;
    state.counters["worst_cpu_of_period"] = worstCpu / period;
    state.counters["realtime_x"] = audioSeconds / cpu;
    player->stop();
    engine.stop();
}

} // namespace

// rate × 100, pitch in cents; 4000 blocks ≈ 46 s of output audio each.
BENCHMARK(playbackGraph)
    ->Args({80, 200})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Iterations(4000)
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
    return 0;
}
