// The practice export's render of a 4-minute 44.1 kHz stereo song at 0.8× tempo and
// +2 semitones to a 24-bit WAV, beside the rubberband command-line tool doing the
// same stretch with the same engine settings (R3, real-time mode, channels
// together) on the same file.
//
// The two take turns within each iteration (see exportRenderBesideTool), so the
// iteration time is both together. "renderer_x_realtime" and "tool_x_realtime" are
// seconds of song per second of wall time, each side's best; "maxrss_MB" is the
// process's peak resident memory so far (the song is written in one-second pieces
// and the render streams it, so the figure stays flat). At the end the program
// prints the renderer's times over the tool's, wall and processor (the latter is
// steadier on a busy machine): at most 1.0 is the target.
#include "BenchSupport.h"
#include "audio/TempoAudioRenderer.h"
#include "platform/AudioFile.h"
#include "support/AudioFixtures.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <sys/resource.h>

namespace
{

constexpr double songSeconds = 240;
constexpr double rate = 44100;
constexpr double tempoRatio = 0.8;
constexpr float pitchCents = 200;

// Sustained chords changing every two seconds over a bass line, with a snare-like
// noise burst on the off-beats at 96 BPM: tonal and transient material together.
void writeSong(const QString& path)
{
    auto file = AudioFile::createForWriting(path, AudioFile::WriteFormat::wav, rate, 2);
    static const int roots[] = {60, 65, 67, 57};
    const auto second = int64_t(rate);
    uint32_t noise = 12345;
    for (int64_t start = 0; start < int64_t(songSeconds * rate); start += second) {
        const fixtures::Audio piece = fixtures::generate(second, rate, 2, [&](int64_t f, int channel) {
            const double t = double(start + f) / rate;
            const int root = roots[int64_t(t / 2) % 4];
            double v = 0;
            for (int interval : {0, 4, 7})
                v += 0.12 * std::sin(2 * std::numbers::pi * fixtures::noteHz(root + interval) * t);
            v += 0.2 * std::sin(2 * std::numbers::pi * fixtures::noteHz(root - 24) * t);
            const double offBeat = std::fmod(t + 0.3125, 0.625);
            if (channel == 0)
                noise = noise * 1664525u + 1013904223u;
            v += 0.3 * std::exp(-offBeat * 30) * (double(noise >> 8) / double(1u << 23) - 1.0);
            return float(channel == 0 ? v : 0.9 * v);
        });
        file.write(piece.samples.data(), piece.frames());
    }
    file.close();
}

struct Song {
    QTemporaryDir dir;
    QString path;
    Song() : path(dir.filePath("song.wav")) { writeSong(path); }
};

const Song& song()
{
    static Song instance;
    return instance;
}

// Best wall time and best processor time (user + system, every thread) of each side.
struct Best {
    double wall = std::numeric_limits<double>::infinity();
    double cpu = std::numeric_limits<double>::infinity();
};
Best renderer;
Best tool;

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `work` once and keeps its times if they are the best so far. `who` is
// RUSAGE_SELF for work in this process, RUSAGE_CHILDREN for a child that is waited for.
template <typename Work> void measure(Best& best, int who, Work work)
{
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds(who);
    work();
    best.cpu = std::min(best.cpu, cpuSeconds(who) - cpuStart);
    best.wall =
        std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void renderOnce()
{
    TempoAudioRenderer::render(song().path, song().dir.filePath("render.wav"), tempoRatio, pitchCents,
                               std::nullopt, std::nullopt);
}

// The renderer and the tool take turns, each going first every other iteration, so
// that a change in the machine's load falls on both sides alike.
void exportRenderBesideTool(benchmark::State& state)
{
    const QString program = QStandardPaths::findExecutable("rubberband");
    if (program.isEmpty()) {
        state.SkipWithError("the rubberband tool is not installed (package rubberband-cli)");
        return;
    }
    const QStringList arguments{"-q",        "-3",
                                "-R",        "--centre-focus",
                                "-T",        QString::number(tempoRatio),
                                "-p",        "2",
                                song().path, song().dir.filePath("tool.wav")};
    bool rendererFirst = true;
    for (auto _ : state) {
        int status = 0;
        const auto runTool = [&] {
            measure(tool, RUSAGE_CHILDREN, [&] { status = QProcess::execute(program, arguments); });
        };
        if (rendererFirst) {
            measure(renderer, RUSAGE_SELF, renderOnce);
            runTool();
        } else {
            runTool();
            measure(renderer, RUSAGE_SELF, renderOnce);
        }
        rendererFirst = !rendererFirst;
        if (status != 0) {
            state.SkipWithError("the rubberband tool failed");
            return;
        }
    }
    state.counters["renderer_x_realtime"] = songSeconds / renderer.wall;
    state.counters["tool_x_realtime"] = songSeconds / tool.wall;
    state.counters["maxrss_MB"] = bench::peakResidentMB();
}

BENCHMARK(exportRenderBesideTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
    if (std::isfinite(renderer.wall) && std::isfinite(tool.wall))
        std::printf("renderer / rubberband tool, best of each: wall %.3f (%.1f s / %.1f s), processor %.3f "
                    "(%.1f s / %.1f s)\n",
                    renderer.wall / tool.wall, renderer.wall, tool.wall, renderer.cpu / tool.cpu,
                    renderer.cpu, tool.cpu);
    return 0;
}
