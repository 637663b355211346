#pragma once

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioOutput.h"

#include <atomic>
#include <memory>

// An output pulled on demand by its owner: offline rendering (as fast as the
// machine allows) and every playback test. Its host clock is simulated: it starts
// at `startHostTime` and advances by the duration of every frame rendered, so the
// host time of frame n is exactly start + n / rate.
//
// While frames are rendered, player nodes wait for their streamed data instead of
// dropping out, and render() returns only once every completion that came due in
// those frames has run. A completion must therefore not wait for the thread that
// calls render().
class ManualOutput : public AudioOutput
{
public:
    // Streamed data is waited for, so a render never comes up short: a player
    // whose file ends early or cannot be read plays silence for the rest of its item.
    enum class RenderStatus {
        success,                  // every frame asked for was rendered
        cannotDoInCurrentContext, // the engine is not running
        error,                    // the buffer does not fit the format
    };

    explicit ManualOutput(AudioFormat format = {44100, 2}, uint64_t startHostTime = 1'000'000'000ULL);
    ~ManualOutput() override;

    // Renders `frames` frames into `buffer` (from its frame 0; its channels must
    // match the format and its capacity must hold them) and sets its frame length.
    // The owner's thread; blocks while rendering.
    RenderStatus render(int64_t frames, AudioBuffer& buffer);
    // The same into a new buffer; an empty buffer when nothing could be rendered.
    AudioBuffer render(int64_t frames);

    // Frames rendered since the output was made, counting the block being rendered.
    // Any thread.
    int64_t framesRendered() const;
    // A device latency to simulate (seconds): played-back completions wait for it.
    // Set before rendering.
    void setLatencySeconds(double seconds);

    AudioFormat format() const override;
    void start(AudioRenderTarget& target) override;
    void stop() override;
    bool isOffline() const override { return true; }
    // The host time of the frame after the last one counted by framesRendered().
    uint64_t hostTimeNow() const override;
    double latencySeconds() const override;
    // 0: a manual output is no device, so it adds no device delay.
    uint32_t deviceId() const override { return 0; }
    OutputDeviceLatency measureLatency() const override { return {}; }

private:
    AudioFormat outputFormat;
    uint64_t startHost;
    std::atomic<int64_t> rendered{0};
    std::atomic<double> latency{0};
    std::atomic<AudioRenderTarget*> target{nullptr};
};
