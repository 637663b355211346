// What an export pays, before it renders, to learn how many frames of the song
// really decode (a header may claim far more than the file holds): the check on an
// honest 4-minute 44.1 kHz stereo song as WAV and as MP3 (one seek to the last
// frame), and the count through a 2-second MP3 whose header lies. The time per
// check is the figure; a 4-minute export takes seconds, so the check should stay
// within tens of milliseconds.
#include "BenchSupport.h"
#include "audio/TempoAudioRenderer.h"
#include "platform/AudioFile.h"
#include "support/AudioFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace
{

constexpr double songSeconds = 240;

struct Songs {
    QTemporaryDir dir;
    QString wav, mp3, lying;
    Songs()
    {
        wav = dir.filePath("song.wav");
        auto file = AudioFile::createForWriting(wav, AudioFile::WriteFormat::wav, 44100, 2);
        const fixtures::Audio second = fixtures::sine(220, 1.0);
        for (int s = 0; s < int(songSeconds); ++s)
            file.write(second.samples.data(), second.frames());
        file.close();
        mp3 = fixtures::toMp3(wav, dir.filePath("song.mp3"));

        // The "Info" header of a short MP3 made to claim 2^31 MPEG frames.
        const QString shortSong = fixtures::toMp3(
            fixtures::write(dir.filePath("short.wav"), fixtures::sine(440, 2.0)), dir.filePath("short.mp3"));
        QFile in(shortSong);
        in.open(QIODevice::ReadOnly);
        QByteArray bytes = in.readAll();
        qsizetype tag = bytes.indexOf("Info");
        if (tag < 0)
            tag = bytes.indexOf("Xing");
        bytes.replace(tag + 8, 4, QByteArray::fromHex("80000000"));
        lying = dir.filePath("lying.mp3");
        QFile out(lying);
        out.open(QIODevice::WriteOnly);
        out.write(bytes);
    }
};

Songs& songs()
{
    static Songs made;
    return made;
}

void check(benchmark::State& state, const QString& path)
{
    int64_t frames = 0;
    for (auto _ : state)
        frames = TempoAudioRenderer::decodableFrames(path);
    state.counters["frames"] = double(frames);
}

void BM_HonestWav(benchmark::State& state)
{
    check(state, songs().wav);
}
void BM_HonestMp3(benchmark::State& state)
{
    check(state, songs().mp3);
}
void BM_LyingMp3TwoSeconds(benchmark::State& state)
{
    check(state, songs().lying);
}

BENCHMARK(BM_HonestWav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HonestMp3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LyingMp3TwoSeconds)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
    return 0;
}
