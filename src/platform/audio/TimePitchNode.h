#pragma once

#include "platform/audio/AudioNode.h"

#include <memory>

// Changes tempo and pitch independently (Rubber Band, real-time mode, R3 engine).
// Its input and output share one format. The stream is continuous: the stretcher
// is only reset with the engine, never between scheduled items, so a loop seam is
// just more input. The output lags the input by latencySeconds(); nothing is
// trimmed.
//
// The stretcher chooses its own analysis windows, so the unit has no overlap
// setting. Parameters are atomics read by the audio thread at the start of each
// cycle.
class TimePitchNode : public AudioNode
{
public:
    static constexpr float minimumRate = 1.0f / 32.0f;
    static constexpr float maximumRate = 32.0f;
    static constexpr float maximumPitchCents = 2400.0f;

    TimePitchNode();
    ~TimePitchNode() override;

    // Playback rate: input seconds per output second (2 plays twice as fast),
    // held between 1/32 and 32; not-a-number leaves it unchanged. Any thread; never blocks.
    void setRate(float rate);
    float rate() const;

    // Pitch shift in cents (100 = one semitone), held between −2400 and 2400;
    // not-a-number leaves it unchanged. Any thread; never blocks.
    void setPitch(float cents);
    float pitch() const;

    // When on, input passes straight through with no delay. Any thread; never blocks.
    void setBypass(bool on);
    bool bypass() const;

    // Seconds by which the output lags the input: the stretcher's start delay at the
    // current rate and pitch (0 while bypassed). Any thread; never blocks.
    double latencySeconds() const override;

protected:
    void render(const RenderContext& context, float* const* out, int frames) override;
    void resetRenderState() override;
    std::shared_ptr<void> inputRemoved(AudioNode* source) override;

private:
    friend class AudioEngine;
    // Connects `source` as the input in `format` (which becomes this node's format
    // too), making a new stretcher when the format changes. Takes the render lock.
    void connectInput(AudioNode* source, AudioFormat format);
    AudioNode* inputNode() const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};
