// The stem player's cost: CPU for a six-stem mix at practice tempo and key, pulled
// in device-sized buffers, and resident memory with six long stems streaming.
#include "BenchSupport.h"
#include "audio/StemMixer.h"
#include "platform/AudioFile.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "support/AudioFixtures.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <random>

namespace
{

constexpr double outputRate = 44100;
constexpr int64_t bufferFrames = 512;
const char* const stemNames[] = {"vocals", "bass", "drums", "other", "guitar", "piano"};

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    }
    return 0;
}

// Writes a stereo stem of `seconds` in slices, so the stem is never whole in memory:
// a few partials with a little noise, different for each stem.
QString writeStem(const QString& path, double seconds, int index)
{
    AudioFile file = AudioFile::createForWriting(path, AudioFile::WriteFormat::wav, outputRate, 2);
    std::mt19937 noise(unsigned(index + 1));
    std::uniform_real_distribution<float> spread(-0.02f, 0.02f);
    const int64_t frames = int64_t(seconds * outputRate);
    constexpr int64_t slice = 65536;
    std::vector<float> samples(size_t(slice * 2));
    const double hz = 110.0 * (index + 1);
    for (int64_t done = 0; done < frames; done += slice) {
        const int64_t count = std::min(slice, frames - done);
        for (int64_t i = 0; i < count; ++i) {
            const double t = double(done + i) / outputRate;
            const float v =
                float(0.15 * std::sin(2 * M_PI * hz * t) + 0.05 * std::sin(2 * M_PI * hz * 2.01 * t));
            samples[size_t(2 * i)] = v + spread(noise);
            samples[size_t(2 * i + 1)] = v + spread(noise);
        }
        file.write(samples.data(), count);
    }
    file.close();
    return path;
}

struct Rig {
    QTemporaryDir dir;
    ManualOutput* output = nullptr;
    std::unique_ptr<StemMixer> mixer;

    explicit Rig(double stemSeconds, int stems = 6)
    {
        mixer = std::make_unique<StemMixer>([this] {
            auto manual = std::make_unique<ManualOutput>(AudioFormat{outputRate, 2});
            output = manual.get();
            return std::make_unique<AudioEngine>(std::move(manual));
        });
        for (int index = 0; index < stems; ++index) {
            const QString name = stemNames[index];
            mixer->load(writeStem(dir.filePath(name + ".wav"), stemSeconds, index), name);
        }
        mixer->setOriginalBPM(100);
        mixer->setTargetBPM(80); // rate 0.8
        mixer->setSemitones(2);
    }

    void render(AudioBuffer& buffer)
    {
        output->render(bufferFrames, buffer);
        QCoreApplication::processEvents();
    }
};

// Stereo stems (the argument: how many) at rate 0.8 and +2 semitones, 512-frame
// buffers. cpu_per_audio_second is the CPU time of the whole process (reader and
// completion threads included) per second of audio rendered: the fraction of one
// core that real-time playback takes. One time-pitch unit serves the whole mix, so
// six stems should cost little more than one.
void BM_StemsAtPracticeTempoAndKey(benchmark::State& state)
{
    Rig rig(30, int(state.range(0)));
    rig.mixer->setLoop(0, rig.mixer->duration()); // never runs out
    rig.mixer->play();
    AudioBuffer buffer(AudioFormat{outputRate, 2}, bufferFrames);
    for (int i = 0; i < 200; ++i)
        rig.render(buffer); // past the start-up of the time-pitch unit

    const double cpuBefore = processCpuSeconds();
    int64_t frames = 0;
    for (auto _ : state) {
        rig.render(buffer);
        frames += bufferFrames;
    }
    const double audioSeconds = double(frames) / outputRate;
    state.counters["cpu_per_audio_second"] = (processCpuSeconds() - cpuBefore) / audioSeconds;
    state.counters["audio_seconds"] = audioSeconds;
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_StemsAtPracticeTempoAndKey)->Arg(1)->Arg(6)->Unit(benchmark::kMicrosecond)->MinTime(5.0);

// Six ten-minute stereo stems loaded and playing: resident memory stays small
// because the stems stream from disk.
void BM_SixTenMinuteStemsResident(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const double before = residentMegabytes();
        Rig rig(600);
        rig.mixer->play();
        AudioBuffer buffer(AudioFormat{outputRate, 2}, bufferFrames);
        state.ResumeTiming();
        for (int i = 0; i < int(20 * outputRate / bufferFrames); ++i)
            rig.render(buffer);
        rig.mixer->seek(400); // a jump far into the files
        for (int i = 0; i < int(10 * outputRate / bufferFrames); ++i)
            rig.render(buffer);
        state.counters["resident_MB"] = residentMegabytes();
        state.counters["resident_MB_before"] = before;
    }
}
BENCHMARK(BM_SixTenMinuteStemsResident)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
    return 0;
}
