#pragma once

#include "platform/audio/AudioOutput.h"
#include "platform/audio/HostClock.h"

// An output that the test thread pulls on the real-time path, as a device would:
// the engine renders what it has and waits for nothing (no offline waiting).
class PulledOutput : public AudioOutput
{
public:
    explicit PulledOutput(AudioFormat format = {44100, 2}) : pulled(format) {}

    AudioRenderTarget* target = nullptr;

    AudioFormat format() const override { return pulled; }
    void start(AudioRenderTarget& t) override { target = &t; }
    void stop() override { target = nullptr; }
    bool isOffline() const override { return false; }
    uint64_t hostTimeNow() const override { return HostClock::now(); }
    double latencySeconds() const override { return 0.01; }
    uint32_t deviceId() const override { return 0; }
    OutputDeviceLatency measureLatency() const override { return {}; }

private:
    AudioFormat pulled;
};
