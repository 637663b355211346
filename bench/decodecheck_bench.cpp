// What the completeness check costs: decoding a whole 4-minute 44.1 kHz stereo file
// to count its frames, as an MP3 (192 kbit/s) and as a 24-bit WAV.
// "x_realtime" is seconds of audio checked per second of wall time. An export or a
// stem set is checked once, after it is written, so this adds a fraction of a second
// per file to a job that took far longer.
#include "BenchSupport.h"
#include "platform/AudioFile.h"
#include "platform/DecodedLength.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cmath>
#include <numbers>

namespace
{

constexpr double songSeconds = 240;
constexpr double rate = 44100;

struct Files {
    QTemporaryDir dir;
    QString wav, mp3;

    Files()
    {
        wav = dir.filePath("song.wav");
        auto file = AudioFile::createForWriting(wav, AudioFile::WriteFormat::wav, rate, 2);
        const auto second = int64_t(rate);
        for (int64_t start = 0; start < int64_t(songSeconds * rate); start += second) {
            const fixtures::Audio piece = fixtures::generate(second, rate, 2, [&](int64_t f, int channel) {
                const double t = double(start + f) / rate;
                return float(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 110.0 * channel) * t));
            });
            file.write(piece.samples.data(), piece.frames());
        }
        file.close();
        mp3 = fixtures::toMp3(wav, dir.filePath("song.mp3"));
    }
};

Files& files()
{
    static Files made;
    return made;
}

void check(benchmark::State& state, const QString& path)
{
    for (auto _ : state) {
        const DecodedLength length = DecodedLength::of(path);
        benchmark::DoNotOptimize(length.frames);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(songSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CheckMp3(benchmark::State& state)
{
    check(state, files().mp3);
}
void BM_CheckWav(benchmark::State& state)
{
    check(state, files().wav);
}

BENCHMARK(BM_CheckMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckWav)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
}
