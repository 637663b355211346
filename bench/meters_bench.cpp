// What the song editor's transport costs per frame while a song plays: the two level
// meters and the time readout redrawn with new values, rendered at 2× into an image
// the way the window's backing store receives them.
#include "audio/PlaybackMeters.h"
#include "views/LevelMeter.h"
#include "views/TimeReadout.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{

QImage canvasFor(const QWidget& widget)
{
    QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    return image;
}

void MeterPairFrame(benchmark::State& state)
{
    PlaybackMeters meters;
    MeterPair pair(&meters);
    pair.resize(260, pair.sizeHint().height());
    QImage image = canvasFor(pair);
    double level = 0.01;
    for (auto _ : state) {
        level = level > 1 ? 0.01 : level * 1.07;
        meters.setLeft(level);
        meters.setRight(level * 0.8);
        image.fill(Qt::black);
        QPainter painter(&image);
        pair.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(MeterPairFrame)->Unit(benchmark::kMicrosecond);

void TimeReadoutFrame(benchmark::State& state)
{
    TimeReadout readout;
    readout.setTimes(0, 245);
    readout.resize(readout.sizeHint());
    QImage image = canvasFor(readout);
    double seconds = 0;
    for (auto _ : state) {
        seconds += 1.0 / 60;
        readout.setTime(seconds);
        image.fill(Qt::black);
        QPainter painter(&image);
        readout.render(&painter);
    }
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(TimeReadoutFrame)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    bench::runAllWithWidgets(argc, argv);
    return 0;
}
