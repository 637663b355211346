#pragma once

#include "platform/audio/RenderClock.h"

#include <cstdint>
#include <functional>
#include <optional>

class AudioEngine;

// The song position the listener hears: the one place where both players turn what
// the engine has rendered into a playhead.
//
// A player node below a time-pitch unit can tell which of its frames the unit has
// put out for any moment (RenderClock::heardPlayerTime), following every rate change
// as it is heard, that is only once it has passed the unit and any rate converter
// before the device. The clock reads that, shifted by the output device's delay, and
// keeps no clock of its own: a playhead that free-ran from an anchor at the rate in
// force ran ahead of or behind the sound after every rate change. Until the unit's
// first output is recorded (and after the player stops) a reading holds the last
// one, so a run reads its start until something has been rendered.
//
// Owners make a fresh HeardClock for every playback run. A plain value; main thread
// only (the owner holds it exclusively while reading).
struct HeardClock {
    // Where a run plays, in song seconds: from `start`, round [loopLower, loopUpper)
    // for ever when `looping` (start within it), else on to `end`.
    struct Run {
        double start = 0;
        double end = 0;
        bool looping = false;
        double loopLower = 0;
        double loopUpper = 0;
    };

    Run run;
    double heard = 0;                  // song seconds since the run's start, at the latest reading
    std::optional<double> outputDelay; // seconds; read once, at the first reading that finds the unit

    HeardClock() = default;
    explicit HeardClock(Run run);

    // Song seconds heard at host time `now` (ticks; the host clock's current time
    // when absent) since the run began, never less than 0. `delay` gives the output
    // device's delay in seconds (the time-pitch unit's own delay is part of what the
    // player reports); it is called once per run. Main thread; never blocks for long.
    double elapsed(const RenderClock& player, const std::function<double()>& delay,
                   std::optional<uint64_t> now = std::nullopt);

    // The song position (seconds) heard `aheadSeconds` (negative = 0) after
    // `engine`'s now: the run's start plus elapsed(), wrapped into the loop or held
    // at the end. `player` is the run's node. Main thread.
    double songPosition(AudioEngine& engine, const RenderClock& player, double aheadSeconds);
};
