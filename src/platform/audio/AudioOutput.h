#pragma once

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <optional>

// What an output device reports about its delay, each part absent when it could
// not be read. The latency is the whole delay from a pull to the listener, as the
// sound system reports it for the open stream (or the device's default before).
struct OutputDeviceLatency {
    std::optional<double> nominalSampleRate; // frames per second
    std::optional<uint32_t> latencyFrames;   // at `nominalSampleRate`
};

// Where an output sends its pulls: the engine.
class AudioRenderTarget
{
public:
    virtual ~AudioRenderTarget() = default;
    // Audio thread (or the offline caller): fills `frames` frames of every output
    // channel; `hostTime` is the host time of the first frame.
    virtual void renderOutput(float* const* out, int frames, uint64_t hostTime) = 0;
    // Offline caller only: waits until every completion due by output frame
    // `frame` has run.
    virtual void waitForCompletions(int64_t frame) = 0;
};

// The end of the engine's graph: a device that pulls audio at its own pace, or a
// caller that pulls frames on demand. An engine owns exactly one.
class AudioOutput
{
public:
    virtual ~AudioOutput() = default;

    // The format the output pulls (stereo at the device's rate for a device).
    // Any thread.
    virtual AudioFormat format() const = 0;
    // Begins pulling from `target`. Throws AppError with a text for the user when the
    // device cannot be started. Control thread; may block while the device opens.
    virtual void start(AudioRenderTarget& target) = 0;
    // Stops pulling; after it returns `target` is not called again. Control thread;
    // may block until the running pull ends.
    virtual void stop() = 0;
    // True when the output was started but its device has stopped pulling (it was
    // unplugged, or its sound server went away): it stays silent until stopped and
    // started again. Control thread; never blocks.
    virtual bool isLost() const { return false; }
    // True when frames are pulled on demand rather than against a clock.
    virtual bool isOffline() const = 0;
    // The host time now, in the clock the output stamps its pulls with. Any thread.
    virtual uint64_t hostTimeNow() const = 0;
    // Seconds from a frame being pulled to it being heard. Any thread; never blocks.
    virtual double latencySeconds() const = 0;
    // An identity of the current device, stable for the process; 0 when there is
    // no device. Any thread.
    virtual uint32_t deviceId() const = 0;
    // Reads the current device's delay. Control thread; may block briefly.
    virtual OutputDeviceLatency measureLatency() const = 0;
};
