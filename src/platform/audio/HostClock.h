#pragma once

#include <cstdint>

// The host clock: steady_clock nanoseconds. Render time stamps, start times of
// player nodes and the heard clock all count in these ticks.
// Every function is safe on any thread, never blocks and never allocates.
class HostClock
{
public:
    // The current host time in ticks (nanoseconds of std::chrono::steady_clock).
    static uint64_t now();

    // Ticks for a duration in seconds, truncated toward zero; a negative or
    // not-a-number duration gives 0.
    static uint64_t ticksForSeconds(double seconds);

    // Seconds for a number of ticks.
    static double secondsForTicks(uint64_t ticks);
};
