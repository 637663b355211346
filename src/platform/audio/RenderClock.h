#pragma once

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <optional>

// The render clock of a player node, as the heard clock reads it. PlayerNode is
// the real one; tests substitute their own.
class RenderClock
{
public:
    virtual ~RenderClock() = default;

    // The player time heard at host time `hostTime`, before the output device's own
    // delay: what a time-pitch unit downstream has put out for that moment, through
    // every rate change it has made. Negative before the player's first frame is
    // heard. None when no unit lies downstream, before the node has rendered through
    // one, or while the player is not playing. Any thread; never waits for the audio
    // thread.
    virtual std::optional<AudioTime> heardPlayerTime(uint64_t hostTime) const = 0;
};
