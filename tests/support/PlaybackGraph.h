#pragma once

#include "platform/audio/AudioEngine.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"

#include <memory>

// The playback chain of both players, for tests and benchmarks: a player into a
// time-pitch unit into the engine's main mixer, all in one format.
struct PlaybackGraph {
    std::shared_ptr<PlayerNode> player;
    std::shared_ptr<TimePitchNode> stretch;

    // Attaches and connects a new player and time-pitch unit on `engine`.
    static PlaybackGraph build(AudioEngine& engine, AudioFormat format);
};
