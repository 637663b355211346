// StemMixer: the loop shared by all stems.
#include "audio/StemMixer.h"

#include <algorithm>
#include <cmath>

bool StemMixer::coversOneFrame(double start, double end) const
{
    // One frame of the stem with the lowest rate, so every stem has a lap. Counted in
    // frames with a hair of slack: a loop marked exactly one frame long must not fail
    // on the rounding of its two ends.
    constexpr double slackFrames = 1e-6;
    return (end - start) * lowestSampleRate() >= 1.0 - slackFrames;
}

void StemMixer::setLoopEnabled(bool on)
{
    if (on == loopOn)
        return;
    // Without a range the flag alone changes and a plain run goes on untouched.
    const bool restart = playing && loop.has_value();
    if (restart)
        pause();
    setLoopFlag(on);
    if (on && loop && (cueSeconds < loop->lower || cueSeconds >= loop->upper))
        setCue(loop->lower);
    if (restart)
        play();
}

void StemMixer::setLoop(double fromSeconds, double toSeconds)
{
    if (!std::isfinite(fromSeconds) || !std::isfinite(toSeconds) || !(durationSeconds > 0) ||
        channels.empty())
        return;
    const double start = std::max(std::min(fromSeconds, toSeconds), 0.0);
    const double end = std::min(std::max(fromSeconds, toSeconds), durationSeconds);
    if (!coversOneFrame(start, end))
        return;
    const bool restart = playing;
    if (restart)
        pause();
    setLoopRange(StemLoopRange{start, end});
    setLoopFlag(true);
    setCue(start);
    if (restart)
        play();
}

void StemMixer::clearLoop()
{
    setLoopEnabled(false);
    setLoopRange(std::nullopt);
}

void StemMixer::playFromLoop()
{
    if (loopOn && loop)
        setCue(loop->lower);
    play();
}
