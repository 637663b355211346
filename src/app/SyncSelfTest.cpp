#include "app/SyncSelfTest.h"

#include "audio/PrintfText.h"
#include "audio/SyncProbe.h"
#include "audio/TempoModel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace std::chrono_literals;

namespace
{

constexpr auto firstBegin = 500ms;
constexpr auto beginRetry = 200ms;
constexpr auto playTime = 8s;
constexpr auto sweepPause = 500ms;
constexpr auto sweepLength = 8s;
constexpr std::chrono::duration<double> tickPeriod(1.0 / 60.0);

SyncSelfTest::Hooks withDefaults(SyncSelfTest::Hooks hooks)
{
    if (!hooks.environment)
        hooks.environment = [](const char* name) -> std::optional<QString> {
            if (!qEnvironmentVariableIsSet(name))
                return std::nullopt;
            return qEnvironmentVariable(name);
        };
    if (!hooks.exitProcess)
        hooks.exitProcess = [](int status) {
            // Straight out, as a measuring run must: no quit path, so no session
            // capture and no teardown that could stall the exit.
            std::fflush(stdout);
            std::_Exit(status);
        };
    if (!hooks.writeOut)
        hooks.writeOut = [](const QByteArray& text) {
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        };
    if (!hooks.zoom)
        hooks.zoom = [] { return 1.0; };
    if (!hooks.setZoom)
        hooks.setZoom = [](double) {};
    return hooks;
}

} // namespace

SyncSelfTest* SyncSelfTest::startIfRequested(TempoModel& model, Hooks hooks, QObject* parent)
{
    hooks = withDefaults(std::move(hooks));
    const auto path = hooks.environment("QMH_SYNC_TEST");
    if (!path)
        return nullptr;
    auto* run = new SyncSelfTest(model, std::move(hooks), parent);
    run->start(*path);
    return run;
}

SyncSelfTest::SyncSelfTest(TempoModel& model, Hooks hooks, QObject* parent)
    : QObject(parent), model(model), hooks(std::move(hooks))
{
}

void SyncSelfTest::start(const QString& path)
{
    model.load(path);
    model.setVolume(0); // the run is silent
    after(firstBegin, [this] { begin(); });
}

void SyncSelfTest::begin()
{
    // The song is still loading (or never will: then the run waits for ever, which
    // the caller's time limit reports).
    if (!(model.duration() > 0)) {
        after(beginRetry, [this] { begin(); });
        return;
    }
    if (const auto rate = number("QMH_SYNC_RATE")) {
        model.setTargetBPM(model.sourceBPM() * *rate);
        model.updateRate();
    }
    if (const auto semitones = number("QMH_SYNC_SEMI")) {
        model.setSemitones(*semitones);
        model.updatePitch();
    }
    if (const auto zoom = number("QMH_SYNC_ZOOM"))
        hooks.setZoom(*zoom); // as given: the viewport's writers do the clamping
    if (isSet("QMH_SYNC_ZOOMTEST")) {
        runZoomSweep();
        return;
    }
    if (!isSet("QMH_SYNC_NOLOOP"))
        model.setPassage(1.0, 2.5);
    model.playFromLoop();
    after(playTime, [this] { finish(true); });
}

void SyncSelfTest::runZoomSweep()
{
    // The whole screen, drawn at once, so every zoom step paints a full-size waveform.
    const auto windows = QApplication::topLevelWidgets();
    const auto first = std::find_if(windows.begin(), windows.end(),
                                    [](QWidget* w) { return w->isWindow() && w->isVisible(); });
    if (first != windows.end()) {
        QWidget* window = *first;
        QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
        if (screen)
            window->setGeometry(screen->availableGeometry());
        window->repaint();
    }
    hooks.writeOut("ZOOMTEST START\n");

    // Each tick is aimed at its own steady-clock deadline (first one 0.5 s ahead, then
    // every 1/60 s) rather than at an interval after the last one, so lateness never
    // accumulates.
    ticks = 0;
    firstTick = std::chrono::steady_clock::now() + sweepPause;
    sweepTimer = new QTimer(this);
    sweepTimer->setSingleShot(true);
    sweepTimer->setTimerType(Qt::PreciseTimer);
    connect(sweepTimer, &QTimer::timeout, this, &SyncSelfTest::zoomTick);
    sweepTimer->start(std::chrono::duration_cast<std::chrono::milliseconds>(sweepPause));
    after(sweepLength, [this] { finish(false); });
}

void SyncSelfTest::zoomTick()
{
    if (ticks > zoomTicks - 1)
        return;
    if (SyncProbe::enabled())
        SyncProbe::log(printfText("Z %.6f", SyncProbe::now()));
    const double factor = ticks < zoomTicks / 2 ? zoomInFactor : zoomOutFactor;
    hooks.setZoom(std::clamp(hooks.zoom() * factor, 1.0, 1024.0));
    ++ticks;
    if (ticks >= zoomTicks)
        return; // the sweep is over; the timer is not armed again

    const auto deadline =
        firstTick + std::chrono::duration_cast<std::chrono::steady_clock::duration>(tickPeriod * ticks);
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    sweepTimer->start(std::max(wait, 0ms));
}

void SyncSelfTest::finish(bool stopPlayback)
{
    if (stopPlayback)
        model.stop();
    SyncProbe::write();
    hooks.exitProcess(0);
}

std::optional<double> SyncSelfTest::number(const char* name) const
{
    const auto text = hooks.environment(name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

bool SyncSelfTest::isSet(const char* name) const
{
    return hooks.environment(name).has_value();
}

void SyncSelfTest::after(std::chrono::milliseconds delay, std::function<void()> step)
{
    QTimer::singleShot(delay, Qt::PreciseTimer, this, std::move(step));
}
