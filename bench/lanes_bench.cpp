// The stem lanes' drawing cost, offscreen, for a six-stem set on lanes 1200 points
// wide at pixel ratio 2: rebuilding every lane's picture after a zoom or pan (the
// envelopes of 65,536 peaks each, one bar per device pixel), and one playing frame
// of the whole studio (each lane redraws the span its playhead moved over, from its
// cached picture, with the loop overlay; the time readout redraws its text).
#include "views/StemLanePainter.h"
#include "views/TimeReadout.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

namespace
{

constexpr double laneWidth = 1200;
constexpr double ratio = 2;
constexpr int stemCount = 6;
constexpr double songSeconds = 240;
constexpr double frameSeconds = 1.0 / 60;

std::shared_ptr<const std::vector<float>> stemPeaks(int seed)
{
    std::mt19937 random{unsigned(seed)};
    std::uniform_real_distribution<float> noise(0.0f, 0.3f);
    std::vector<float> peaks(65536);
    for (size_t i = 0; i < peaks.size(); ++i) {
        const double t = double(i) / double(peaks.size());
        peaks[i] = float(0.25 + 0.4 * std::abs(std::sin(t * (90 + 40 * seed))) + noise(random));
    }
    return std::make_shared<const std::vector<float>>(std::move(peaks));
}

struct Studio {
    std::vector<StemEnvelope> envelopes;
    std::vector<StemLaneCache> caches{size_t(stemCount)};
    double height = StemLanePainter::laneHeight(stemCount);

    explicit Studio(const StemViewport& view)
    {
        for (int i = 0; i < stemCount; ++i)
            envelopes.push_back(StemEnvelope{stemPeaks(i), songSeconds, songSeconds, view,
                                             QColor::fromHsvF(float(i) / stemCount, 0.6f, 0.95f)});
    }
};

void rebuildAllEnvelopes(benchmark::State& state)
{
    const StemViewport view(8, 0.4);
    Studio studio(view);
    bool nudged = false;
    for (auto _ : state) {
        // A pan a hair either way, so every pass is a real change for every lane.
        const StemViewport moved(view.zoom, nudged ? view.left + 0.0001 : view.left);
        nudged = !nudged;
        for (int i = 0; i < stemCount; ++i) {
            studio.envelopes[size_t(i)].viewport = moved;
            const QPixmap& picture = studio.caches[size_t(i)].picture(studio.envelopes[size_t(i)], 1,
                                                                      laneWidth, studio.height, ratio);
            benchmark::DoNotOptimize(&picture);
        }
    }
    state.counters["rebuilds"] = studio.caches[0].rebuilds();
}

void playingFrame(benchmark::State& state)
{
    const StemViewport view(8, 0.4);
    Studio studio(view);
    QImage target(int(laneWidth * ratio), int(studio.height * ratio), QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(ratio);
    target.fill(QColor::fromRgbF(0.10f, 0.11f, 0.17f));
    TimeReadout readout;
    readout.resize(readout.sizeHint());
    QImage readoutImage(readout.size() * int(ratio), QImage::Format_ARGB32_Premultiplied);
    readoutImage.setDevicePixelRatio(ratio);

    const double start = songSeconds * (view.left + 0.2 * view.span());
    const StemLoopRange loop{start - 3, start + 10};
    const auto xOf = [&](double t) { return ((t / songSeconds) - view.left) / view.span() * laneWidth; };
    double time = start;
    for (auto _ : state) {
        const double next = time + frameSeconds;
        for (int i = 0; i < stemCount; ++i) {
            const QPixmap& picture = studio.caches[size_t(i)].picture(studio.envelopes[size_t(i)], 1,
                                                                      laneWidth, studio.height, ratio);
            StemLanePainter::Scene scene;
            scene.width = laneWidth;
            scene.height = studio.height;
            scene.overlay = StemLanePainter::loopOverlay(true, loop, songSeconds, view, laneWidth);
            scene.playheadX = xOf(next);
            // What the lane does for a frame: redraw the old and new playhead's span.
            const QRectF dirty =
                StemLanePainter::playheadRect(xOf(time), laneWidth, studio.height)
                    .united(StemLanePainter::playheadRect(xOf(next), laneWidth, studio.height))
                    .toAlignedRect()
                    .adjusted(-1, 0, 1, 0);
            QPainter painter(&target);
            painter.setClipRect(dirty);
            StemLanePainter::paint(painter, scene, picture, dirty);
        }
        readout.setTimes(next, songSeconds);
        readout.render(&readoutImage);
        time = next > start + 10 ? start : next;
        benchmark::DoNotOptimize(target.constBits());
    }
}

BENCHMARK(rebuildAllEnvelopes)->Unit(benchmark::kMillisecond);
BENCHMARK(playingFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    bench::runAllWithWidgets(argc, argv);
    return 0;
}
