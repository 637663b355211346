/*
 * Moves rendered frames from a graph node to whoever pulls it, and keeps the clock and tap that go
 * with them. pull() works out the host time of the first frame and hands on to pullAt(), which
 * updates the cycle counters, calls render() and offers the result to the tap. Taps are swapped
 * under the render lock, so no cycle is under way when the pointer changes.
 */
#include "platform/audio/AudioNode.h"

#include "platform/audio/EngineCore.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/RenderContext.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

AudioNode::AudioNode() = default;

AudioNode::~AudioNode() = default;

void AudioNode::setVolume(float gain)
{
    // Infinity also becomes 0, so the mixer never multiplies by a non-finite gain.
    mixVolume.store(std::isfinite(gain) && gain > 0 ? gain : 0.0f, std::memory_order_relaxed);
}

float AudioNode::volume() const
{
    return mixVolume.load(std::memory_order_relaxed);
}

AudioFormat AudioNode::outputFormat() const
{
    // Both parts are written together under the render lock; a reader racing a
    // reconnection may see a mix of old and new, which scheduling during a
    // reconnection cannot avoid anyway.
    return AudioFormat{publishedRate.load(std::memory_order_acquire),
                       publishedChannels.load(std::memory_order_acquire)};
}

void AudioNode::setFormat(AudioFormat f)
{
    format = f;
    publishedRate.store(f.sampleRate, std::memory_order_release);
    publishedChannels.store(f.channels, std::memory_order_release);
}

void AudioNode::installTap(int bufferFrames, TapBlock block)
{
    if (!core)
        throw std::logic_error("installTap on a node that is not attached");
    const AudioFormat tapFormat = outputFormat();
    if (!tapFormat.isValid())
        throw std::logic_error("installTap on a node whose output is not connected");
    removeTap();
    auto state = std::make_shared<TapState>(tapFormat, bufferFrames, std::move(block));
    core->addTap(state);
    std::lock_guard lock(core->renderMutex);
    // tapOwner keeps the state alive behind the raw pointer that the render thread loads.
    tapOwner = state;
    tap.store(state.get(), std::memory_order_release);
}

void AudioNode::removeTap()
{
    if (!core)
        return;
    // Declared outside the locked block so that the wait for a running tap block happens with the
    // render lock free; held longer, it would turn cycles silent.
    std::shared_ptr<TapState> old;
    {
        std::lock_guard lock(core->renderMutex);
        tap.store(nullptr, std::memory_order_release);
        old = std::move(tapOwner);
    }
    if (old)
        core->removeTap(old.get());
}

void AudioNode::pull(AudioNode& source, const RenderContext& context, float* const* out, int frames)
{
    // A source pulled twice in a cycle continues where it stopped: after 441 frames at 44100 Hz,
    // the second pull is stamped 10 ms later.
    const int before = source.lastCycle == context.cycle ? source.framesThisCycle : 0;
    const double rate = source.format.sampleRate > 0 ? source.format.sampleRate : context.outputRate;
    pullAt(source, context, out, frames, context.hostTime + HostClock::ticksForSeconds(before / rate));
}

void AudioNode::pullAt(AudioNode& source, const RenderContext& context, float* const* out, int frames,
                       uint64_t hostTime)
{
    if (source.lastCycle != context.cycle) {
        source.lastCycle = context.cycle;
        source.framesThisCycle = 0;
        source.firstPullInCycle = true;
    } else {
        source.firstPullInCycle = false;
    }
    source.currentPullHost = hostTime;
    source.render(context, out, frames);
    TapState* t = source.tap.load(std::memory_order_acquire);
    // A tap made for another channel count is skipped, since `out` has one plane per channel of
    // the current format.
    if (t && t->format.channels == source.format.channels)
        t->push(out, frames, source.currentPullHost, source.framesRendered);
    // Advanced only after render() and the tap, so both see the sample time of this pull's first
    // frame.
    source.framesRendered += frames;
    source.framesThisCycle += frames;
}
