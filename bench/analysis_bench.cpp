// Song analysis throughput on one thread, as multiples of real time: the tempo
// estimate, the 2^21-column peak reader, the key estimate, and the three together
// as the song loader runs them, on a 4-minute 44.1 kHz stereo song in WAV and MP3.
// The "x_realtime" counter is seconds of song analysed per second of wall time;
// "maxrss_MB" is the process's peak resident memory so far (the song is written
// in one-second pieces, so it does not inflate the figure).
#include "BenchSupport.h"
#include "audio/SongKeyAnalyzer.h"
#include "audio/TempoAnalysis.h"
#include "platform/AudioFile.h"
#include "support/AudioFixtures.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>
#include <numbers>
#include <sys/resource.h>

namespace
{

constexpr double songSeconds = 240;
constexpr double rate = 44100;
constexpr int songColumns = 1 << 21;

// A melody in G major over a drone with a kick on every beat at 120 BPM.
void writeSong(const QString& path)
{
    auto file = AudioFile::createForWriting(path, AudioFile::WriteFormat::wav, rate, 2);
    static const int steps[] = {0, 2, 4, 5, 7, 9, 11, 12, 7, 4, 0, 7};
    const auto second = int64_t(rate);
    std::vector<float> piece(size_t(second * 2));
    for (int64_t start = 0; start < int64_t(songSeconds * rate); start += second) {
        for (int64_t f = 0; f < second; ++f) {
            const double t = double(start + f) / rate;
            const double note = fixtures::noteHz(67 + steps[int64_t(t / 0.25) % 12]);
            const double drone = fixtures::noteHz(43);
            double v = 0;
            for (int h = 1; h <= 4; ++h)
                v += (0.2 * std::sin(2 * std::numbers::pi * note * h * t) +
                      0.1 * std::sin(2 * std::numbers::pi * drone * h * t)) /
                     h;
            const double beat = std::fmod(t, 0.5);
            v += 0.6 * std::exp(-beat * 40) * std::sin(2 * std::numbers::pi * 60 * beat);
            piece[size_t(2 * f)] = float(0.5 * v);
            piece[size_t(2 * f + 1)] = float(0.45 * v);
        }
        file.write(piece.data(), second);
    }
    file.close();
}

struct Songs {
    QTemporaryDir dir;
    QString wav;
    QString mp3;
    Songs()
    {
        wav = dir.filePath("song.wav");
        writeSong(wav);
        mp3 = fixtures::toMp3(wav, dir.filePath("song.mp3"));
    }
};

const QString& song(int64_t which)
{
    static Songs songs;
    return which == 0 ? songs.wav : songs.mp3;
}

void report(benchmark::State& state)
{
    state.SetLabel(state.range(0) == 0 ? "wav" : "mp3");
    state.counters["x_realtime"] =
        benchmark::Counter(songSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["maxrss_MB"] = bench::peakResidentMB();
}

void estimateBPM(benchmark::State& state)
{
    const QString& path = song(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(TempoAnalysis::estimateBPM(path));
    report(state);
}

void makeWaveform(benchmark::State& state)
{
    const QString& path = song(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(TempoAnalysis::makeWaveform(path, songColumns));
    report(state);
}

void estimateKey(benchmark::State& state)
{
    const QStringList files{song(state.range(0))};
    for (auto _ : state)
        benchmark::DoNotOptimize(SongKeyAnalyzer::estimate(files));
    report(state);
}

void allThree(benchmark::State& state)
{
    const QString& path = song(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(SongKeyAnalyzer::estimate({path}));
        benchmark::DoNotOptimize(TempoAnalysis::estimateBPM(path));
        auto waveform = TempoAnalysis::makeWaveform(path, songColumns);
        benchmark::DoNotOptimize(TempoAnalysis::reducePeaks(waveform.peaks, 32));
    }
    report(state);
}

BENCHMARK(estimateBPM)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(makeWaveform)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(estimateKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(allThree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
    return 0;
}
