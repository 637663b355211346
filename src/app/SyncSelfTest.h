#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;
class TempoModel;

// A scripted run of the main window for measuring, from outside, how well the drawn
// playhead and the sound agree. Started only by environment variables:
//
//   QMH_SYNC_TEST      path of an audio file: load it muted and run
//   QMH_SYNC_RATE      target tempo = source tempo × this number
//   QMH_SYNC_SEMI      transposition in semitones
//   QMH_SYNC_ZOOM      initial waveform zoom
//   QMH_SYNC_ZOOMTEST  present: sweep the zoom instead of playing
//   QMH_SYNC_NOLOOP    present: play without the 1.0–2.5 s test passage
//   QMH_SYNC_LOG       where the timing log is written (see SyncProbe)
//
// A playback run plays for 8 s once the song is ready; a zoom run prints
// "ZOOMTEST START", zooms in for 180 display frames and out for 180 more, one every
// 1/60 s after a 0.5 s pause, logging "Z <host seconds>" for each. Either run then
// writes the log and ends the process with status 0 without the quit path, so no
// session is captured. Numbers that do not parse are ignored.
//
// Main thread only; every step runs from precise timers on the main event loop.
class SyncSelfTest : public QObject
{
    Q_OBJECT
public:
    // What the run touches outside the song player; tests replace them.
    struct Hooks {
        // The process environment by default (nothing = unset).
        std::function<std::optional<QString>(const char* name)> environment;
        // Flushes standard output and ends the process at once by default.
        std::function<void(int status)> exitProcess;
        // Standard output by default.
        std::function<void(const QByteArray& text)> writeOut;
        // The song waveform's zoom factor, read and stored.
        std::function<double()> zoom;
        std::function<void(double)> setZoom;
    };

    static constexpr int zoomTicks = 360;
    static constexpr double zoomInFactor = 1.039;
    static constexpr double zoomOutFactor = 0.9624639076034649; // 1 / 1.039

    // Starts a run on `model` when QMH_SYNC_TEST is set and returns it (owned by
    // `parent`); returns null, touching nothing, otherwise.
    static SyncSelfTest* startIfRequested(TempoModel& model, Hooks hooks, QObject* parent);

    // Ticks of the zoom sweep so far (tests).
    int ticksRun() const { return ticks; }

private:
    SyncSelfTest(TempoModel& model, Hooks hooks, QObject* parent);

    void start(const QString& path);
    void begin();
    void runZoomSweep();
    void zoomTick();
    void finish(bool stopPlayback);
    std::optional<double> number(const char* name) const;
    bool isSet(const char* name) const;
    // Runs `step` once, `delay` from now, on a precise timer.
    void after(std::chrono::milliseconds delay, std::function<void()> step);

    TempoModel& model;
    Hooks hooks;
    int ticks = 0;
    QTimer* sweepTimer = nullptr;
    std::chrono::steady_clock::time_point firstTick;
};
