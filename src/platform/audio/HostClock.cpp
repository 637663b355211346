/*
 * Converts between seconds and steady_clock nanoseconds, one tick being one nanosecond.
 */
#include "platform/audio/HostClock.h"

#include <chrono>
#include <cmath>

uint64_t HostClock::now()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

uint64_t HostClock::ticksForSeconds(double seconds)
{
    if (!(seconds > 0))
        return 0;
    const double ticks = seconds * 1e9;
    // The bound rounds to 2^64 as a double; casting a value that large would be undefined, so it
    // saturates.
    if (ticks >= 18446744073709551615.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(ticks);
}

double HostClock::secondsForTicks(uint64_t ticks)
{
    return static_cast<double>(ticks) / 1e9;
}
