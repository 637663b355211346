#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>

// The song player's left and right output levels, as linear peak amplitudes 0…1.
//
// Two halves meet here. The mixer tap on the audio thread calls measure() with each
// buffer it sees; it keeps the largest peak per side since the last tick, lock-free.
// A 60 ms timer on the main thread calls tick(), which takes those peaks and
// publishes a falling-peak display: a level rises at once and falls by 0.76 a tick.
class PlaybackMeters : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double left READ left WRITE setLeft NOTIFY leftChanged)
    Q_PROPERTY(double right READ right WRITE setRight NOTIFY rightChanged)

public:
    static constexpr double fallPerTick = 0.76;
    static constexpr int tickMilliseconds = 60;

    explicit PlaybackMeters(QObject* parent = nullptr);

    double left() const { return leftLevel; }
    double right() const { return rightLevel; }
    void setLeft(double level);
    void setRight(double level);

    // Audio thread; never blocks, allocates or locks. `channels` holds `channelCount`
    // planar float channels of `frames` frames. The first two channels are measured
    // (a single channel feeds both sides); NaN samples are passed over and peaks are
    // held to 1.
    void measure(const float* const* channels, int channelCount, int64_t frames);

    // Main thread: takes the peaks measured since the last tick and shows, per side,
    // the larger of that peak and the shown level × fallPerTick.
    void tick();

    // Main thread: forgets measured peaks and shows 0 on both sides at once.
    void clear();

    // The largest absolute value of `frames` samples `stride` apart, NaN passed
    // over, at most 1. Any thread.
    static double peak(const float* samples, int64_t frames, int stride = 1);

signals:
    void leftChanged();
    void rightChanged();

private:
    static void raise(std::atomic<double>& measured, double value);

    double leftLevel = 0;
    double rightLevel = 0;
    std::atomic<double> measuredLeft{0};
    std::atomic<double> measuredRight{0};
};
