/*
 * Sums the audio of the connected sources into one output, once per render cycle. A source already
 * at the output rate is pulled straight into its planes, while another goes through a
 * libsamplerate converter that calls back for input in fixed chunks. Both paths end in the same
 * mixing step, which maps channels and ramps the gain, and the output gain is applied last.
 * Connecting swaps an input in under the render lock, whereas the volume crosses threads as an
 * atomic. The converter's position counters persist from cycle to cycle and are cleared only
 * together with the converter.
 */
#include "platform/audio/MixerNode.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/EngineCore.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/RenderContext.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <samplerate.h>
#include <stdexcept>
#include <vector>

namespace
{

// A chunk is pulled into the planes, so this must not exceed maxFramesPerCycle, their length.
constexpr int converterChunkFrames = 256;

// Lives on the heap at a fixed address, because the converter keeps a raw pointer to it as
// callback data.
struct Input {
    AudioNode* source = nullptr;
    AudioFormat format;
    SRC_STATE* converter = nullptr;
    float lastGain = 0;
    bool primed = false;           // false until the first cycle: a gain set before it needs no ramp
    std::vector<float> planeStore; // format.channels × maxFramesPerCycle
    // One pointer per channel into planeStore, so planeStore must not be resized once these are
    // set.
    std::vector<float*> planes;
    std::vector<float> converterIn;  // interleaved, converterChunkFrames × channels
    std::vector<float> converterOut; // interleaved, maxFramesPerCycle × channels
    RenderContext context;           // the cycle's context, its clock position in this input's frames
    // The converter's own timeline since it was last reset: input frames pulled and
    // output frames made. Output frame k is input frame k / ratio, so a pulled chunk
    // leaves the mixer `pulled × ratio − made` output frames after the current pull's
    // first frame, not at once: the converter holds what it has read ahead.
    int64_t pulled = 0;
    int64_t made = 0;
    double ratio = 1;
    double outputRate = 0;
    uint64_t pullHost = 0; // host time of the mixer's first output frame of this pull

    ~Input()
    {
        if (converter)
            src_delete(converter);
    }
};

// libsamplerate asks for more input: pull a chunk from the source.
long supplyInput(void* data, float** out)
{
    auto* input = static_cast<Input*>(data);
    const int channels = input->format.channels;
    // `made` is advanced only after the read returns, so every chunk pulled within one read is
    // measured from the same first output frame. From 44100 to 48000 Hz with nothing made yet, the
    // second chunk has pulled = 256: 256 × 1.0884 is about 278.6 output frames, or 5.8 ms ahead.
    const double ahead = (double(input->pulled) * input->ratio - double(input->made)) / input->outputRate;
    // Host times are unsigned, so a negative offset is subtracted as a positive tick count.
    const uint64_t host = ahead >= 0 ? input->pullHost + HostClock::ticksForSeconds(ahead)
                                     : input->pullHost - HostClock::ticksForSeconds(-ahead);
    AudioNode::pullAt(*input->source, input->context, input->planes.data(), converterChunkFrames, host);
    input->pulled += converterChunkFrames;
    for (int i = 0; i < converterChunkFrames; ++i)
        for (int c = 0; c < channels; ++c)
            input->converterIn[size_t(i * channels + c)] = input->planes[size_t(c)][i];
    *out = input->converterIn.data();
    return converterChunkFrames;
}

// Adds `frames` frames (planar `in`, or interleaved when `stride` > 0) into `out`
// with the gain ramping from `from` to `to`.
void mixInto(float* const* out, int outChannels, const float* const* in, const float* interleaved,
             int inChannels, int frames, float from, float to)
{
    // The ramp ends exactly on `to`: from 0 to 1 over 4 frames gives 0.25, 0.5, 0.75, 1. The next
    // call can therefore start from that value without a jump.
    const float step = frames > 0 ? (to - from) / float(frames) : 0.0f;
    auto sample = [&](int c, int i) {
        return interleaved ? interleaved[size_t(i * inChannels + c)] : in[c][i];
    };
    for (int oc = 0; oc < outChannels; ++oc) {
        float* dst = out[oc];
        for (int i = 0; i < frames; ++i) {
            const float gain = from + step * float(i + 1);
            float value;
            if (inChannels == outChannels || (inChannels > outChannels && outChannels > 1))
                value = sample(oc, i);
            else if (inChannels == 1)
                value = sample(0, i);
            else if (outChannels == 1) {
                value = 0;
                for (int c = 0; c < inChannels; ++c)
                    value += sample(c, i);
                value /= float(inChannels);
            } else {
                // More than one input channel into a wider output: stereo into four channels fills
                // 0 and 1 and adds nothing to 2 and 3.
                value = oc < inChannels ? sample(oc, i) : 0.0f;
            }
            dst[i] += gain * value;
        }
    }
}

} // namespace

struct MixerNode::Impl {
    std::array<std::unique_ptr<Input>, maxInputs> inputs;
    std::atomic<float> outputGain{1.0f};
    float lastOutputGain = 1.0f;
    bool primed = false;
};

MixerNode::MixerNode() : impl(std::make_unique<Impl>()) {}

MixerNode::~MixerNode() = default;

int MixerNode::nextAvailableInputBus() const
{
    // Stays empty while the node has no engine. The lock ends with the call, so the bus returned
    // is not reserved.
    std::unique_lock<std::mutex> lock;
    if (engineCore())
        lock = std::unique_lock(engineCore()->renderMutex);
    for (int bus = 0; bus < maxInputs; ++bus)
        if (!impl->inputs[size_t(bus)])
            return bus;
    return -1;
}

void MixerNode::setOutputVolume(float gain)
{
    // Infinity also becomes 0. Relaxed order is enough because no other data is published with the
    // gain.
    impl->outputGain.store(std::isfinite(gain) && gain > 0 ? gain : 0.0f, std::memory_order_relaxed);
}

float MixerNode::outputVolume() const
{
    return impl->outputGain.load(std::memory_order_relaxed);
}

void MixerNode::connectInput(int bus, AudioNode* source, AudioFormat format)
{
    if (bus < 0 || bus >= maxInputs)
        throw std::invalid_argument("mixer input bus out of range");
    auto input = std::make_unique<Input>();
    input->source = source;
    input->format = format;
    input->lastGain = source->volume();
    const int channels = format.channels;
    const size_t frames = size_t(AudioEngine::maxFramesPerCycle);
    input->planeStore.assign(frames * size_t(channels), 0.0f);
    for (int c = 0; c < channels; ++c)
        input->planes.push_back(input->planeStore.data() + size_t(c) * frames);
    input->converterIn.assign(size_t(converterChunkFrames) * size_t(channels), 0.0f);
    input->converterOut.assign(frames * size_t(channels), 0.0f);
    int error = 0;
    // Created before the lock is taken, so a failure throws with the bus still as it was. Moving
    // the unique_ptr later does not change the address given here.
    input->converter = src_callback_new(supplyInput, SRC_SINC_MEDIUM_QUALITY, channels, &error, input.get());
    if (!input->converter)
        throw std::runtime_error(src_strerror(error));

    // Declared outside the locked block, so the replaced input is freed after the lock is
    // released.
    std::unique_ptr<Input> old;
    {
        std::unique_lock<std::mutex> lock;
        if (engineCore())
            lock = std::unique_lock(engineCore()->renderMutex);
        // The old source is detached before the new one is attached. When the same source is
        // reconnected to its bus, the reverse order would leave its destination null.
        old = std::move(impl->inputs[size_t(bus)]);
        if (old && old->source)
            old->source->destination = nullptr;
        impl->inputs[size_t(bus)] = std::move(input);
        source->setFormat(format);
        source->destination = this;
    }
}

std::shared_ptr<void> MixerNode::inputRemoved(AudioNode* source)
{
    for (auto& input : impl->inputs) {
        // Ownership passes to the caller and the slot becomes empty. The shared_ptr<Input> keeps
        // the right deleter even when held as void, so the converter is deleted when the last
        // holder lets go.
        if (input && input->source == source)
            return std::shared_ptr<Input>(input.release());
    }
    return {};
}

void MixerNode::resetRenderState()
{
    for (auto& input : impl->inputs)
        if (input && input->converter) {
            src_reset(input->converter);
            // The counters describe the converter's stream since its reset; left uncleared, they
            // would shift the host times worked out in supplyInput.
            input->pulled = 0;
            input->made = 0;
        }
}

void MixerNode::render(const RenderContext& context, float* const* out, int frames)
{
    const AudioFormat& f = renderFormat();
    // mixInto adds to what is there, so the output has to start from silence.
    for (int c = 0; c < f.channels; ++c)
        std::fill_n(out[c], frames, 0.0f);
    for (auto& slot : impl->inputs) {
        Input* input = slot.get();
        if (!input)
            continue;
        const float gain = input->source->volume();
        if (!input->primed) {
            input->lastGain = gain;
            input->primed = true;
        }
        if (input->format.sampleRate == f.sampleRate) {
            AudioNode::pull(*input->source, context, input->planes.data(), frames);
            mixInto(out, f.channels, input->planes.data(), nullptr, input->format.channels, frames,
                    input->lastGain, gain);
        } else {
            const double ratio = f.sampleRate / input->format.sampleRate;
            input->context = context;
            // A negative position means there is no clock and is passed on unchanged. Otherwise it
            // is rescaled to input frames: at 24000 Hz into 48000 Hz the ratio is 2, and position
            // 1000 becomes 500.
            if (context.clockPosition >= 0) {
                input->context.clockPosition = context.clockPosition / ratio;
                input->context.clockRate = context.clockRate / ratio;
            }
            input->context.heardScale = context.heardScale / ratio;
            // Set before the read below, which calls supplyInput from within and uses these three
            // values.
            input->ratio = ratio;
            input->outputRate = f.sampleRate;
            input->pullHost = pullHostTime();
            const long made = src_callback_read(input->converter, ratio, frames, input->converterOut.data());
            input->made += std::max(made, 0L);
            // If the converter delivers fewer frames than asked, the gain ramp spans just those
            // and the rest of the cycle stays silent for this input.
            mixInto(out, f.channels, nullptr, input->converterOut.data(), input->format.channels,
                    int(std::max(made, 0L)), input->lastGain, gain);
        }
        input->lastGain = gain;
    }
    const float gain = impl->outputGain.load(std::memory_order_relaxed);
    if (!impl->primed) {
        impl->lastOutputGain = gain;
        impl->primed = true;
    }
    const float from = impl->lastOutputGain;
    // Unity gain is skipped only when the previous cycle also ended at 1; a change from 0.5 to 1
    // still needs its ramp.
    if (gain != 1.0f || from != 1.0f) {
        const float step = (gain - from) / float(frames);
        for (int c = 0; c < f.channels; ++c)
            for (int i = 0; i < frames; ++i)
                out[c][i] *= from + step * float(i + 1);
    }
    impl->lastOutputGain = gain;
}
