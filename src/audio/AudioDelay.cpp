/*
 * Adds the time-pitch unit's latency, asked for on each call, to the output device's, which is
 * measured only when the cache has no entry for the device id.
 */
#include "audio/AudioDelay.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/TimePitchNode.h"

#include <algorithm>
#include <cmath>

namespace AudioDelay
{

std::map<uint32_t, double> cache;

double seconds(AudioEngine& engine, const TimePitchNode& stretch)
{
    const double unit = stretch.latencySeconds();
    return outputDevice(engine) + (unit >= 0 ? unit : 0.0);
}

double outputDevice(AudioEngine& engine)
{
    const AudioOutput& output = engine.output();
    const uint32_t device = output.deviceId();
    if (device == 0)
        return 0;
    if (const auto cached = cache.find(device); cached != cache.end())
        return cached->second;

    const OutputDeviceLatency measured = output.measureLatency();
    // The negated comparison also turns away a NaN rate, which a plain `<= 0` would let through to
    // the division.
    if (!measured.nominalSampleRate || !(*measured.nominalSampleRate > 0))
        return 0;
    const uint32_t frames = measured.latencyFrames.value_or(0);
    // 480 frames at 48000 per second give 0.01 s.
    const double delay = std::min(double(frames) / *measured.nominalSampleRate, 1.0);
    cache[device] = delay;
    return delay;
}

} // namespace AudioDelay
