// The song waveform's drawing cost, offscreen: one frame while the song plays (the
// span the playhead moved over in 1/60 s, drawn over the cached peaks) and one full
// rebuild after a zoom change (a new peak canvas and the whole panel), plus the whole
// panel over cached peaks for reference (what an uncovered window costs).
//
// Arguments: width in points, zoom, log2 of the number of peaks, pixel ratio.
#include "audio/TempoModel.h"
#include "views/SongWaveformPainter.h"
#include "views/WaveformGeometry.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <random>

namespace
{

constexpr double songSeconds = 240;
constexpr double frameSeconds = 1.0 / 60;

// A song's peaks: a loud, uneven envelope with per-column noise, and its overview.
struct Peaks {
    QList<float> full;
    QList<float> overview;
};

const Peaks& peaks(int log2Count)
{
    static std::map<int, Peaks> made;
    auto found = made.find(log2Count);
    if (found != made.end())
        return found->second;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(0.0f, 0.35f);
    std::vector<float> full(size_t(1) << log2Count);
    for (size_t i = 0; i < full.size(); ++i) {
        const double t = double(i) / double(full.size());
        full[i] = float(0.3 + 0.35 * std::abs(std::sin(t * 400)) + noise(random));
    }
    const std::vector<float> overview = TempoModel::reducePeaks(full, TempoModel::overviewFactor);
    Peaks result{QList<float>(full.begin(), full.end()), QList<float>(overview.begin(), overview.end())};
    return made.emplace(log2Count, std::move(result)).first->second;
}

struct Setup {
    double width, zoom, ratio;
    const Peaks* song;
    SongWaveformScene scene;
    QImage target;
};

// A zoomed view scrolled to the middle of the song, the playhead in the middle of the
// view, and a loop of a quarter of the view around it.
Setup makeSetup(const benchmark::State& state)
{
    Setup s;
    s.width = double(state.range(0));
    s.zoom = double(state.range(1));
    s.song = &peaks(int(state.range(2)));
    s.ratio = double(state.range(3));
    s.scene.width = s.width;
    s.scene.duration = songSeconds;
    s.scene.zoom = s.zoom;
    s.scene.left = (1 - 1 / s.zoom) * 0.5;
    s.scene.time = songSeconds * (s.scene.left + 0.5 / s.zoom);
    s.scene.loopStart = s.scene.time - songSeconds / s.zoom / 8;
    s.scene.loopEnd = s.scene.time + songSeconds / s.zoom / 8;
    s.target =
        QImage(int(std::ceil(s.width * s.ratio)), int(std::ceil(WaveformGeometry::panelHeight * s.ratio)),
               QImage::Format_ARGB32_Premultiplied);
    s.target.setDevicePixelRatio(s.ratio);
    s.target.fill(QColor::fromRgbF(0.10f, 0.11f, 0.17f));
    return s;
}

void paintFrame(benchmark::State& state)
{
    Setup s = makeSetup(state);
    PeakCache cache;
    PeakCache::Layers* canvas =
        &cache.layers(s.song->full, s.song->overview, s.width, s.zoom, s.scene.left, s.ratio);
    {
        QPainter painter(&s.target);
        SongWaveformPainter::paint(painter, s.scene, canvas);
    }
    SongWaveformScene before = s.scene;
    for (auto _ : state) {
        SongWaveformScene after = before;
        after.time = before.time + frameSeconds;
        // What the widget does for a frame: clip to the changed span, draw the layers.
        const QRect changed = SongWaveformPainter::timeChange(before, after);
        QPainter painter(&s.target);
        painter.setClipRect(changed);
        SongWaveformPainter::paint(painter, after, canvas, 0, changed);
        painter.end();
        // Play the same stretch over and over, so every zoom draws alike.
        before = after.time > s.scene.time + 0.5 ? s.scene : after;
        benchmark::DoNotOptimize(s.target.constBits());
    }
}

void paintWholePanel(benchmark::State& state)
{
    Setup s = makeSetup(state);
    PeakCache cache;
    PeakCache::Layers* canvas =
        &cache.layers(s.song->full, s.song->overview, s.width, s.zoom, s.scene.left, s.ratio);
    for (auto _ : state) {
        QPainter painter(&s.target);
        SongWaveformPainter::paint(painter, s.scene, canvas);
        painter.end();
        benchmark::DoNotOptimize(s.target.constBits());
    }
}

void rebuildAfterZoom(benchmark::State& state)
{
    Setup s = makeSetup(state);
    PeakCache cache;
    bool nudged = false;
    for (auto _ : state) {
        // Two zooms a hair apart, so every pass is a real change.
        SongWaveformScene scene = s.scene;
        scene.zoom = nudged ? s.zoom * 1.001 : s.zoom;
        nudged = !nudged;
        PeakCache::Layers* canvas =
            &cache.layers(s.song->full, s.song->overview, s.width, scene.zoom, scene.left, s.ratio);
        QPainter painter(&s.target);
        SongWaveformPainter::paint(painter, scene, canvas);
        painter.end();
        benchmark::DoNotOptimize(s.target.constBits());
    }
    state.counters["rebuilds"] = cache.rebuilds();
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"width", "zoom", "log2peaks", "ratio"});
    for (int width : {800, 1600, 2560})
        for (int zoom : {1, 8, 64, 1024})
            for (int log2Peaks : {20, 22})
                for (int ratio : {1, 2})
                    b->Args({width, zoom, log2Peaks, ratio});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(paintFrame)->Apply(sizes);
BENCHMARK(rebuildAfterZoom)->Apply(sizes);
BENCHMARK(paintWholePanel)->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    // Drawing needs a GUI application; no display is needed or used.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
