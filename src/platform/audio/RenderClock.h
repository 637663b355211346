#pragma once

#include "platform/audio/AudioTypes.h"

#include <optional>

// The render clock of a player node, as the heard clock reads it. PlayerNode is
// the real one; tests substitute their own.
class RenderClock
{
public:
    virtual ~RenderClock() = default;

    // The node time of the start of the node's latest render cycle, with the host
    // time of that cycle; none before the node has rendered. Any thread; never blocks.
    virtual std::optional<AudioTime> lastRenderTime() const = 0;

    // `nodeTime` as player time (frames since the player started, at its rate);
    // none while the player is not playing. Any thread; never blocks.
    virtual std::optional<AudioTime> playerTime(const AudioTime& nodeTime) const = 0;
};
