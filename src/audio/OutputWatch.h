#pragma once

#include <QObject>
#include <QString>

#include <functional>

class AudioEngine;
class QTimer;

// Watches a playing engine's output device: when the device stops pulling (it was
// unplugged, or its sound server went away), calls `lost` once on the main thread,
// so that the player can stop where the sound stopped and say so. Polls a few times
// a second while started. Main thread only.
class OutputWatch : public QObject
{
public:
    // The status text a player shows when its output went away.
    static const QString lostText;

    // `engine` gives the engine to watch (null: nothing to watch).
    OutputWatch(std::function<AudioEngine*()> engine, std::function<void()> lost, QObject* parent);

    void start();
    void stop();

private:
    void check();

    std::function<AudioEngine*()> engine;
    std::function<void()> lost;
    QTimer* timer;
};
