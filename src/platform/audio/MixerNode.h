#pragma once

#include "platform/audio/AudioNode.h"

#include <memory>

// Sums up to `maxInputs` inputs into its output format. Each input is converted
// from its connection's rate with libsamplerate and mapped to the output channels
// (mono fills every channel, more channels than the output keep the first ones,
// several into mono are averaged), then scaled by its source node's volume().
// The main mixer of an AudioEngine is a MixerNode that feeds the output.
//
// Every input is pulled on every cycle, even at volume 0, so muted inputs stay on
// their timeline.
class MixerNode : public AudioNode
{
public:
    static constexpr int maxInputs = 64;

    MixerNode();
    ~MixerNode() override;

    // The lowest input bus with nothing connected, or -1 when all are taken.
    // Control thread; may wait up to one render cycle.
    int nextAvailableInputBus() const;

    // Linear gain applied to the whole mix (1 = unchanged; negative or
    // not-a-number counts as 0). Any thread; never blocks; ramped over one cycle.
    void setOutputVolume(float gain);
    float outputVolume() const;

protected:
    void render(const RenderContext& context, float* const* out, int frames) override;
    void resetRenderState() override;
    std::shared_ptr<void> inputRemoved(AudioNode* source) override;

private:
    friend class AudioEngine;
    // Connects `source` to input `bus` in `format`, replacing what was there.
    // Takes the render lock itself; allocates outside it.
    void connectInput(int bus, AudioNode* source, AudioFormat format);

    struct Impl;
    std::unique_ptr<Impl> impl;
};
