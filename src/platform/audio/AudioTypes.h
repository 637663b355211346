#pragma once

#include <cstdint>
#include <functional>

// Small value types shared by the engine's nodes and outputs.

// The format of one connection: frames per second and channel count. Samples are
// always 32-bit float, one plane per channel.
struct AudioFormat {
    double sampleRate = 44100; // frames per second
    int channels = 2;

    bool isValid() const { return sampleRate > 0 && channels > 0; }
    bool operator==(const AudioFormat&) const = default;
};

// A point on a node's timeline, in the manner of a render time stamp.
// `sampleTime` counts frames at `sampleRate`; `hostTime` is host-clock ticks
// (steady_clock nanoseconds, see HostClock) of that frame, valid when
// `hostTimeValid`.
struct AudioTime {
    int64_t sampleTime = 0; // frames
    double sampleRate = 0;  // frames per second
    uint64_t hostTime = 0;  // host ticks (nanoseconds)
    bool sampleTimeValid = true;
    bool hostTimeValid = true;
};

// When a scheduled segment or buffer reports that it is done.
enum class CompletionType {
    dataConsumed,   // the player has read the item's last frame
    dataRendered,   // the item's last frame left the player node (same moment as consumed here)
    dataPlayedBack, // the item's last frame has left the output device
};

// Called once on the engine's completion thread; never on the audio thread.
using CompletionHandler = std::function<void()>;
