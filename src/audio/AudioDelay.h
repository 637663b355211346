#pragma once

#include <cstdint>
#include <map>

class AudioEngine;
class TimePitchNode;

// The delay between rendering and hearing: the output device's latency, measured
// once per device and kept for the process, plus the time-pitch unit's latency,
// read on every use. Main thread only; nothing here reports an error (a part that
// cannot be measured counts as 0).
namespace AudioDelay
{

// Output delay in seconds of each device measured so far, by device id. Starts
// empty, gains an entry the first time a device is measured, never changes an
// entry. Main thread only (no lock).
extern std::map<uint32_t, double> cache;

// outputDevice(engine) plus the unit's latency in seconds (a negative or
// not-a-number latency counts as 0). The unit is read first.
double seconds(AudioEngine& engine, const TimePitchNode& stretch);

// The output delay of the engine's current output device in seconds, at most 1;
// 0 when there is no device or its rate cannot be read (then nothing is cached).
double outputDevice(AudioEngine& engine);

} // namespace AudioDelay
