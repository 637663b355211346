/*
 * The audio thread raises two atomic peaks in measure(), and the main thread takes them in tick()
 * and moves the shown levels, which only it touches. Relaxed ordering is enough because each
 * atomic stands alone and guards no other data.
 */
#include "audio/PlaybackMeters.h"

#include <algorithm>
#include <cmath>

static_assert(std::atomic<double>::is_always_lock_free, "the meter tap must not lock");

PlaybackMeters::PlaybackMeters(QObject* parent) : QObject(parent) {}

void PlaybackMeters::setLeft(double level)
{
    if (level == leftLevel)
        return;
    leftLevel = level;
    emit leftChanged();
}

void PlaybackMeters::setRight(double level)
{
    if (level == rightLevel)
        return;
    rightLevel = level;
    emit rightChanged();
}

double PlaybackMeters::peak(const float* samples, int64_t frames, int stride)
{
    float largest = 0;
    for (int64_t i = 0; i < frames; ++i) {
        const float a = std::fabs(samples[i * stride]);
        // A NaN fails the comparison and is passed over.
        if (a > largest)
            largest = a;
    }
    // An infinite sample also ends up as 1 here.
    return std::min(1.0, double(largest));
}

void PlaybackMeters::raise(std::atomic<double>& measured, double value)
{
    double current = measured.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the loop ends once the stored peak is at least
    // `value`. If tick() resets the peak in between, the retry puts the value into the new tick.
    while (value > current && !measured.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void PlaybackMeters::measure(const float* const* channels, int channelCount, int64_t frames)
{
    if (!channels || channelCount < 1 || frames <= 0)
        return;
    const double leftPeak = channels[0] ? peak(channels[0], frames) : 0.0;
    double rightPeak = 0;
    if (channelCount == 1)
        rightPeak = leftPeak;
    else if (channels[1])
        rightPeak = peak(channels[1], frames);
    raise(measuredLeft, leftPeak);
    raise(measuredRight, rightPeak);
}

void PlaybackMeters::tick()
{
    // Taking and resetting in one step loses no peak; a separate load and store could wipe one
    // raised between them.
    const double takenLeft = measuredLeft.exchange(0, std::memory_order_relaxed);
    const double takenRight = measuredRight.exchange(0, std::memory_order_relaxed);
    // From a shown 0.5 with a new peak of 0.2, the fall to 0.38 wins.
    setLeft(std::max(takenLeft, leftLevel * fallPerTick));
    setRight(std::max(takenRight, rightLevel * fallPerTick));
}

void PlaybackMeters::clear()
{
    measuredLeft.store(0, std::memory_order_relaxed);
    measuredRight.store(0, std::memory_order_relaxed);
    setLeft(0);
    setRight(0);
}
