#pragma once

#include "platform/audio/RenderClock.h"

#include <cstdint>
#include <functional>
#include <optional>

class AudioEngine;

// The song position the listener hears, derived from a player node's render clock.
//
// Through a time-pitch unit the player can tell which of its frames the unit has
// put out for any moment (RenderClock::heardPlayerTime), following every rate
// change as it is heard, that is only once it has passed the unit. The clock then
// reads that directly, shifted by the output device's delay, and keeps no anchor
// of its own: a playhead that free-ran from an anchor at the rate in force jumped
// ahead of the sound at every rate change by the unit's delay times the change.
//
// Without a unit downstream the clock anchors itself once per playback run: at the
// first reading after the node has rendered, it works out the host time at which
// the node's first sample reaches the listener (render time − time rendered at the
// current rate + output delay). From then on a reading is the song seconds since
// that moment at the rate in force; a rate change re-anchors at the moment of the
// reading, so the position runs on without a jump. Owners make a fresh
// HeardClock(rate) for every run.
//
// Both players read their playhead through songPosition(): the run's start, its
// loop or end, the engine's clock and the output device's delay, in one place.
//
// A plain value; main thread only (the owner holds it exclusively while reading).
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

    double rate = 1;       // song seconds per wall second, in force since the anchor
    double songAnchor = 0; // song seconds heard at `hostAnchor` (the latest reading when following a unit)
    std::optional<uint64_t> hostAnchor; // host ticks; absent until anchored (or first read)
    std::optional<double> outputDelay;  // seconds; set once the clock follows a unit's output

    Run run;

    // `rate` is taken as given (not clamped); not anchored.
    explicit HeardClock(double rate);
    HeardClock(double rate, Run run);

    // Song seconds heard at host time `now` (ticks; the host clock's current time
    // when absent) since the run began. `rate` is the playback rate now in force,
    // held between 0.25 and 4 (not-a-number counts as 4). `delay` gives the output
    // device's delay in seconds (a time-pitch unit's own latency is part of what the
    // player reports); it is called at most once per reading, and only by the
    // readings that anchor the clock or find the unit's record first. Returns 0
    // until the player has rendered, and never less than 0. Main thread; never
    // blocks for long.
    double elapsed(const RenderClock& player, double rate, const std::function<double()>& delay,
                   std::optional<uint64_t> now = std::nullopt);

    // The song position (seconds) the listener hears `aheadSeconds` (negative = 0)
    // after `engine`'s now: the run's start plus elapsed(), wrapped into the loop or
    // held at the end. `player` is the run's node, `rate` the rate in force. Main
    // thread.
    double songPosition(AudioEngine& engine, const RenderClock& player, double rate, double aheadSeconds);
};
