/*
 * A repeating timer asks the supplier for the engine at each check, so a replaced engine is picked
 * up without a restart; a loss ends the polling until start() is called again.
 */
#include "audio/OutputWatch.h"

#include "platform/audio/AudioEngine.h"

#include <QTimer>

namespace
{

constexpr int checkMilliseconds = 200;

} // namespace

const QString OutputWatch::lostText =
    QStringLiteral("Playback stopped: the audio output device is no longer available.");

OutputWatch::OutputWatch(std::function<AudioEngine*()> engine, std::function<void()> lost, QObject* parent)
    : QObject(parent), engine(std::move(engine)), lost(std::move(lost)), timer(new QTimer(this))
{
    timer->setInterval(checkMilliseconds);
    connect(timer, &QTimer::timeout, this, &OutputWatch::check);
}

void OutputWatch::start()
{
    timer->start();
}

void OutputWatch::stop()
{
    timer->stop();
}

void OutputWatch::check()
{
    AudioEngine* watched = engine();
    if (!watched || !watched->outputLost())
        return;
    // Stopped before the callback, so a callback that calls start() leaves the watch running.
    timer->stop();
    lost();
}
