/*
 * Turns what the player has rendered into a song position: songPosition() fixes the host time,
 * elapsed() asks the player about that time less the output delay, and the result is wrapped into
 * the loop or held at the end. The delay and the last reading stay in the clock between calls.
 */
#include "audio/HeardClock.h"

#include "audio/AudioDelay.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"

#include <algorithm>
#include <cmath>

HeardClock::HeardClock(Run where) : run(where) {}

double HeardClock::elapsed(const RenderClock& player, const std::function<double()>& delay,
                           std::optional<uint64_t> now)
{
    const uint64_t at = now.value_or(HostClock::now());
    if (!outputDelay) {
        // The player's record of the unit can come a cycle after its first render.
        if (!player.heardPlayerTime(at))
            return heard;
        const double d = delay ? delay() : 0.0;
        outputDelay = d >= 0 ? d : 0.0;
    }
    const uint64_t ticks = HostClock::ticksForSeconds(*outputDelay);
    // Ticks are unsigned, so a delay longer than the host time gives 0 instead of wrapping round.
    const std::optional<AudioTime> time = player.heardPlayerTime(at > ticks ? at - ticks : 0);
    if (time && time->sampleRate > 0)
        heard = std::max(double(time->sampleTime) / time->sampleRate, 0.0);
    return heard;
}

double HeardClock::songPosition(AudioEngine& engine, const RenderClock& player, double aheadSeconds)
{
    const uint64_t now = engine.hostTimeNow() + HostClock::ticksForSeconds(std::max(aheadSeconds, 0.0));
    const double seconds = elapsed(
        player, [&engine] { return AudioDelay::outputDevice(engine); }, now);
    const double length = run.loopUpper - run.loopLower;
    // With a loop from 10 to 14 started at 12, 3 s heard give fmod(3 + 2, 4) = 1, so position 11.
    if (run.looping && length > 0)
        return run.loopLower + std::fmod(seconds + (run.start - run.loopLower), length);
    return std::min(run.start + seconds, run.end);
}
