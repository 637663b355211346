#include "audio/HeardClock.h"

#include "audio/AudioDelay.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"

#include <algorithm>
#include <cmath>

HeardClock::HeardClock(double r) : rate(r) {}

HeardClock::HeardClock(double r, Run where) : rate(r), run(where) {}

double HeardClock::elapsed(const RenderClock& player, double newRate, const std::function<double()>& delay,
                           std::optional<uint64_t> now)
{
    const double r = std::isnan(newRate) ? 4.0 : std::max(std::min(newRate, 4.0), 0.25);
    const uint64_t at = now.value_or(HostClock::now());

    // Following a time-pitch unit: read what it has put out for the moment heard.
    // Looked for on every reading until found, also after an anchor: the player's
    // record of the unit can come a cycle after its first render.
    if (!outputDelay && player.heardPlayerTime(at)) {
        const double d = delay ? delay() : 0.0;
        outputDelay = d >= 0 ? d : 0.0;
    }
    if (outputDelay) {
        rate = r;
        const uint64_t ticks = HostClock::ticksForSeconds(*outputDelay);
        const uint64_t rendered = at > ticks ? at - ticks : 0;
        const std::optional<AudioTime> heard = player.heardPlayerTime(rendered);
        if (!heard || !(heard->sampleRate > 0))
            return songAnchor; // stopped meanwhile: hold the last reading
        songAnchor = std::max(double(heard->sampleTime) / heard->sampleRate, 0.0);
        if (!hostAnchor)
            hostAnchor = at;
        return songAnchor;
    }

    if (!hostAnchor) {
        const auto fail = [&] {
            rate = r;
            return 0.0;
        };
        const std::optional<AudioTime> render = player.lastRenderTime();
        if (!render || !render->hostTimeValid)
            return fail();
        const std::optional<AudioTime> playerTime = player.playerTime(*render);
        if (!playerTime || !(playerTime->sampleRate > 0) || !(playerTime->sampleTime > 0))
            return fail();
        // The node's sample clock runs r times faster than wall time: the time-pitch
        // unit downstream pulls r input frames for every output frame.
        const uint64_t played =
            HostClock::ticksForSeconds(double(playerTime->sampleTime) / playerTime->sampleRate / r);
        if (played >= render->hostTime)
            return fail();
        const double d = delay ? delay() : 0.0;
        hostAnchor = render->hostTime - played + HostClock::ticksForSeconds(d >= 0 ? d : 0.0);
    }

    double result = songAnchor;
    if (at > *hostAnchor)
        result += HostClock::secondsForTicks(at - *hostAnchor) * rate;
    if (r != rate) {
        songAnchor = result;
        hostAnchor = std::max(at, *hostAnchor);
        rate = r;
    }
    return result;
}

double HeardClock::songPosition(AudioEngine& engine, const RenderClock& player, double newRate,
                                double aheadSeconds)
{
    const uint64_t now = engine.hostTimeNow() + HostClock::ticksForSeconds(std::max(aheadSeconds, 0.0));
    const double heard = elapsed(
        player, newRate, [&engine] { return AudioDelay::outputDevice(engine); }, now);
    const double length = run.loopUpper - run.loopLower;
    if (run.looping && length > 0)
        return run.loopLower + std::fmod(heard + (run.start - run.loopLower), length);
    return std::min(run.start + heard, run.end);
}
