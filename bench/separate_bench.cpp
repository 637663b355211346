// The spectral separator on a 4-minute stereo song at 44.1 kHz, 4 and 6 stems,
// written as WAV. The separator runs as the engine script runs it, as its own
// process on one core; the figures are its wall-clock speed as a multiple of real
// time, the same for its processor time, and its peak resident memory.
#include "BenchSupport.h"
#include "platform/AppPaths.h"
#include "support/AudioFixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace
{

constexpr double songSeconds = 240;
constexpr double rate = 44100;

QTemporaryDir& scratch()
{
    static QTemporaryDir dir;
    return dir;
}

// A busy mix: noise-burst drums, a walking bass, a centred voice-like melody and
// a side-panned chord, so every mask has work to do.
const QString& song()
{
    static const QString path = [] {
        constexpr double twoPi = 6.283185307179586;
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        const auto frames = int64_t(songSeconds * rate);
        const auto beat = int64_t(0.25 * rate);
        std::vector<float> burst(size_t(0.06 * rate));
        for (size_t i = 0; i < burst.size(); ++i)
            burst[i] = 0.3f * noise(random) * float(std::exp(-double(i) / (0.012 * rate)));
        const auto mix = fixtures::generate(frames, rate, 2, [&](int64_t f, int channel) {
            const double t = double(f) / rate;
            const int bar = int(t / 2.0) % 4;
            const double bassHz = fixtures::noteHz(38 + (bar == 1 ? 5 : bar == 2 ? 7 : 0));
            const double voiceHz = fixtures::noteHz(57 + int(t * 2) % 5);
            double voice = 0;
            for (int h = 1; h <= 8; ++h)
                voice += std::sin(twoPi * voiceHz * h * t) / h;
            double chord = 0;
            for (const int note : {60, 64, 67})
                chord += std::sin(twoPi * fixtures::noteHz(note) * t);
            return (f % beat < int64_t(burst.size()) ? burst[size_t(f % beat)] : 0.0f) +
                   float(0.2 * std::sin(twoPi * bassHz * t) + 0.06 * voice + (channel ? 0.01 : 0.06) * chord);
        });
        return fixtures::write(scratch().filePath(QStringLiteral("song.wav")), mix);
    }();
    return path;
}

long peakResidentKilobytes(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

void separate(benchmark::State& state)
{
    const QByteArray program =
        QFile::encodeName(AppPaths::toolsDirectory() + QStringLiteral("/quillmarsh-separate"));
    const QByteArray stems = QByteArray::number(state.range(0));
    const QByteArray input = QFile::encodeName(song());
    const QString outputDir = scratch().filePath(QStringLiteral("stems"));
    const QByteArray output = QFile::encodeName(outputDir);

    double wallSeconds = 0, cpuSeconds = 0;
    long peakKilobytes = 0;
    for (auto _ : state) {
        QDir(outputDir).removeRecursively();
        QDir().mkpath(outputDir);
        const char* args[] = {program.constData(), "--stems", stems.constData(),
                              "--format",          "wav",     input.constData(),
                              output.constData(),  nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        if (posix_spawn(&pid, program.constData(), nullptr, nullptr, const_cast<char* const*>(args),
                        environ) != 0) {
            state.SkipWithError("the separator could not be started");
            return;
        }
        // The separator's own peak resident memory (VmHWM), read while it runs:
        // getrusage's figure for a child also counts the parent's pages.
        int status = 0;
        rusage usage{};
        while (wait4(pid, &status, WNOHANG, &usage) == 0) {
            peakKilobytes = std::max(peakKilobytes, peakResidentKilobytes(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the separator failed");
            return;
        }
        state.SetIterationTime(elapsed);
        wallSeconds += elapsed;
        cpuSeconds += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    const double runs = double(state.iterations());
    state.counters["x_realtime"] = songSeconds * runs / wallSeconds;
    state.counters["cpu_x_realtime"] = songSeconds * runs / cpuSeconds;
    state.counters["peak_MB"] = double(peakKilobytes) / 1024.0;
}

BENCHMARK(separate)->Arg(4)->Arg(6)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
    return 0;
}
