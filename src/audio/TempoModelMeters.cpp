// The level meters of playback: a tap on the main mixer measures, a 60 ms timer on
// the main thread shows.
#include "audio/TempoModel.h"

#include "platform/audio/AudioEngine.h"

#include <QTimer>

namespace
{

constexpr int meterTapFrames = 1024;

} // namespace

void TempoModel::installMeterTap()
{
    // Taps run on the engine's completion thread, never the audio thread. stop()
    // removes this one (waiting for a running block) before the model can go away,
    // so a plain pointer to the meters is safe here.
    PlaybackMeters* levels = metersObject;
    engine->mainMixerNode()->installTap(
        meterTapFrames, [levels](const AudioBuffer& buffer, const AudioTime&) {
            levels->measure(buffer.channelPointers(), buffer.channels(), buffer.frameLength());
        });
}

void TempoModel::removeMeterTap()
{
    if (engine)
        engine->mainMixerNode()->removeTap();
}

void TempoModel::startMeterTimer()
{
    stopMeterTimer();
    meterTimer = new QTimer(this);
    connect(meterTimer, &QTimer::timeout, metersObject, &PlaybackMeters::tick);
    meterTimer->start(PlaybackMeters::tickMilliseconds);
}

void TempoModel::stopMeterTimer()
{
    delete meterTimer;
    meterTimer = nullptr;
}
