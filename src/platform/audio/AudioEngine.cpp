#include "platform/audio/AudioEngine.h"

#include "platform/audio/AudioNode.h"
#include "platform/audio/EngineCore.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/RenderContext.h"
#include "platform/audio/TimePitchNode.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

// Flushes denormal floats to zero while a render runs, and puts the caller's mode
// back after. A decaying tail in a filter or the stretcher otherwise walks into the
// denormal range, where each operation costs up to a hundred times more, just when
// the music goes quiet: enough to miss a device deadline.
class DenormalsOff
{
public:
    DenormalsOff()
    {
#if defined(__SSE__) || defined(__x86_64__)
        saved = _mm_getcsr();
        _mm_setcsr(saved | 0x8040u); // flush to zero, denormals are zero
#elif defined(__aarch64__)
        asm volatile("mrs %0, fpcr" : "=r"(saved));
        asm volatile("msr fpcr, %0" : : "r"(saved | (uint64_t(1) << 24)));
#endif
    }
    ~DenormalsOff()
    {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(saved);
#elif defined(__aarch64__)
        asm volatile("msr fpcr, %0" : : "r"(saved));
#endif
    }
    DenormalsOff(const DenormalsOff&) = delete;
    DenormalsOff& operator=(const DenormalsOff&) = delete;

private:
#if defined(__aarch64__)
    uint64_t saved = 0;
#else
    unsigned saved = 0;
#endif
};

// Room for the fade that ends a run, at any rate a device runs at.
constexpr int fadeCapacityFrames = 2048;

} // namespace

struct AudioEngine::Impl : AudioRenderTarget {
    std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>();
    std::unique_ptr<AudioOutput> output;
    std::shared_ptr<MixerNode> mainMixer = std::make_shared<MixerNode>();
    std::vector<std::shared_ptr<AudioNode>> nodes; // changed under the render lock
    std::atomic<bool> running{false};              // the graph is pulled
    bool outputOpen = false;                       // control thread only

    // Render state.
    uint64_t cycle = 0;
    int64_t outputFrames = 0;
    // The fade-out of the last run, rendered by hold() and played by the next cycles
    // (mixed under a run that starts meanwhile); `tailPlayed` of `tailFrames`.
    std::vector<float> tail; // fadeCapacityFrames × channels, planar
    int tailFrames = 0;
    int tailPlayed = 0;

    // Render lock held: pulls `n` frames of the graph into `planes`.
    void renderGraph(float* const* planes, int channels, int n, uint64_t hostTime)
    {
        const AudioFormat f = output->format();
        float* shifted[64];
        int done = 0;
        while (done < n) {
            const int count = std::min(n - done, maxFramesPerCycle);
            RenderContext context;
            context.core = core.get();
            context.cycle = ++cycle;
            context.hostTime = hostTime + HostClock::ticksForSeconds(done / f.sampleRate);
            context.outputFrame = outputFrames + done;
            context.frames = count;
            context.outputRate = f.sampleRate;
            context.deviceLatency = output->latencySeconds();
            context.offline = output->isOffline();
            for (int c = 0; c < channels; ++c)
                shifted[c] = planes[c] + done;
            AudioNode::pull(*mainMixer, context, shifted, count);
            done += count;
        }
    }

    // Render lock held: renders the graph's next frames fading to silence, for the
    // cycles after a hold to play.
    void renderFadeOut()
    {
        const AudioFormat f = output->format();
        const int channels = std::min(f.channels, 64);
        const int n = fadeOutFrames(f.sampleRate);
        float* planes[64];
        for (int c = 0; c < channels; ++c)
            planes[c] = tail.data() + size_t(c) * fadeCapacityFrames;
        const DenormalsOff denormalsOff;
        renderGraph(planes, channels, n, output->hostTimeNow());
        // A raised cosine: it leaves full level without a corner and reaches zero on
        // the last frame.
        for (int i = 0; i < n; ++i) {
            const float gain = float(0.5 * (1.0 + std::cos(M_PI * double(i + 1) / double(n))));
            for (int c = 0; c < channels; ++c)
                planes[c][i] *= gain;
        }
        tailFrames = n;
        tailPlayed = 0;
    }

    // Render lock held: mixes what is left of the fade-out into `out`.
    void playFadeOut(float* const* out, int channels, int frames)
    {
        const int n = std::min(frames, tailFrames - tailPlayed);
        for (int c = 0; c < channels; ++c) {
            const float* from = tail.data() + size_t(c) * fadeCapacityFrames + tailPlayed;
            for (int i = 0; i < n; ++i)
                out[c][i] += from[i];
        }
        tailPlayed += std::max(n, 0);
    }

    void renderOutput(float* const* out, int frames, uint64_t hostTime) override
    {
        const AudioFormat f = output->format();
        const int channels = std::min(f.channels, 64);
        const DenormalsOff denormalsOff;
        std::unique_lock lock(core->renderMutex, std::try_to_lock);
        if (!lock.owns_lock() || !running.load(std::memory_order_acquire)) {
            for (int c = 0; c < f.channels; ++c)
                std::fill_n(out[c], frames, 0.0f);
            if (lock.owns_lock()) {
                playFadeOut(out, channels, frames);
                outputFrames += frames;
                core->cycleRendered(outputFrames, frames / f.sampleRate);
            }
            return;
        }
        renderGraph(out, channels, frames, hostTime);
        playFadeOut(out, channels, frames);
        outputFrames += frames;
        core->cycleRendered(outputFrames, frames / f.sampleRate);
    }

    void waitForCompletions(int64_t frame) override { core->waitForCompletions(frame); }

    // The checks every new connection passes; the caller holds renderMutex.
    void checkLink(const std::shared_ptr<AudioNode>& from, const AudioNode* to) const
    {
        if (!isAttached(from.get()) || !isAttached(to))
            throw std::logic_error("connect of a node that is not attached");
        if (from == mainMixer)
            throw std::invalid_argument("the main mixer feeds the output");
    }

    bool isAttached(const AudioNode* node) const
    {
        return std::any_of(nodes.begin(), nodes.end(), [node](const auto& n) { return n.get() == node; });
    }

    // Render lock held: drops `node`'s output connection; returns what to free later.
    std::shared_ptr<void> unlinkOutput(AudioNode* node)
    {
        std::shared_ptr<void> garbage;
        if (node->destination)
            garbage = node->destination->inputRemoved(node);
        node->destination = nullptr;
        node->setFormat(AudioFormat{0, 0});
        return garbage;
    }
};

int AudioEngine::fadeOutFrames(double sampleRate)
{
    // Long enough to take the click out of a cut, short enough that a seek still
    // feels immediate.
    return std::clamp(int(std::lround(fadeOutSeconds * sampleRate)), 1, fadeCapacityFrames);
}

AudioEngine::AudioEngine() : AudioEngine(std::make_unique<PortAudioOutput>()) {}

AudioEngine::AudioEngine(std::unique_ptr<AudioOutput> output) : impl(std::make_unique<Impl>())
{
    impl->output = std::move(output);
    impl->tail.assign(size_t(fadeCapacityFrames) * size_t(std::clamp(impl->output->format().channels, 1, 64)),
                      0.0f);
    impl->mainMixer->setCore(impl->core);
    impl->mainMixer->setFormat(impl->output->format());
    impl->nodes.push_back(impl->mainMixer);
}

AudioEngine::~AudioEngine()
{
    pause();
    std::vector<std::shared_ptr<AudioNode>> nodes;
    {
        std::lock_guard lock(impl->core->renderMutex);
        nodes = impl->nodes;
    }
    for (auto& node : nodes) {
        node->removeTap();
        std::lock_guard lock(impl->core->renderMutex);
        node->resetRenderState();
        node->setCore(nullptr);
    }
}

void AudioEngine::attach(const std::shared_ptr<AudioNode>& node)
{
    if (!node)
        throw std::invalid_argument("attach of no node");
    std::lock_guard lock(impl->core->renderMutex);
    if (impl->isAttached(node.get()))
        return;
    if (node->core)
        throw std::logic_error("node is attached to another engine");
    node->setCore(impl->core);
    node->framesRendered = 0;
    impl->nodes.push_back(node);
}

void AudioEngine::detach(const std::shared_ptr<AudioNode>& node)
{
    if (!node || node == impl->mainMixer)
        return;
    node->removeTap();
    std::vector<std::shared_ptr<void>> garbage;
    {
        std::lock_guard lock(impl->core->renderMutex);
        if (!impl->isAttached(node.get()))
            return;
        garbage.push_back(impl->unlinkOutput(node.get()));
        for (auto& other : impl->nodes)
            if (other->destination == node.get())
                garbage.push_back(impl->unlinkOutput(other.get()));
        node->resetRenderState();
        std::erase(impl->nodes, node);
        node->setCore(nullptr);
    }
}

void AudioEngine::connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
                          const AudioFormat& format)
{
    if (auto mixer = std::dynamic_pointer_cast<MixerNode>(to)) {
        const int bus = mixer->nextAvailableInputBus();
        if (bus < 0)
            throw std::invalid_argument("the mixer has no free input");
        connect(from, mixer, bus, format);
        return;
    }
    auto stretch = std::dynamic_pointer_cast<TimePitchNode>(to);
    if (!stretch)
        throw std::invalid_argument("this node takes no input");
    if (!format.isValid() || format.channels > 64)
        throw std::invalid_argument("invalid connection format");
    {
        std::lock_guard lock(impl->core->renderMutex);
        impl->checkLink(from, to.get());
        if (stretch->destination && stretch->format.isValid() && !(stretch->format == format))
            throw std::invalid_argument("a time-pitch node has one format for input and output");
    }
    disconnectNodeOutput(from);
    stretch->connectInput(from.get(), format);
}

void AudioEngine::connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<MixerNode>& to,
                          int bus, const AudioFormat& format)
{
    if (!format.isValid() || format.channels > 64)
        throw std::invalid_argument("invalid connection format");
    {
        std::lock_guard lock(impl->core->renderMutex);
        impl->checkLink(from, to.get());
        auto* stretch = dynamic_cast<TimePitchNode*>(from.get());
        if (stretch && stretch->inputNode() && stretch->format.isValid() && !(stretch->format == format))
            throw std::invalid_argument("a time-pitch node has one format for input and output");
    }
    disconnectNodeOutput(from);
    to->connectInput(bus, from.get(), format);
}

void AudioEngine::disconnectNodeOutput(const std::shared_ptr<AudioNode>& node)
{
    std::shared_ptr<void> garbage;
    std::lock_guard lock(impl->core->renderMutex);
    if (!node || node == impl->mainMixer || !impl->isAttached(node.get()))
        return;
    // A time-pitch node keeps its format while its input stays connected.
    auto* stretch = dynamic_cast<TimePitchNode*>(node.get());
    const AudioFormat kept = node->format;
    garbage = impl->unlinkOutput(node.get());
    if (stretch && stretch->inputNode())
        node->setFormat(kept);
}

const std::shared_ptr<MixerNode>& AudioEngine::mainMixerNode() const
{
    return impl->mainMixer;
}

AudioOutput& AudioEngine::output() const
{
    return *impl->output;
}

AudioFormat AudioEngine::outputFormat() const
{
    return impl->output->format();
}

void AudioEngine::start()
{
    if (impl->outputOpen && impl->output->isLost())
        pause();
    if (impl->running.load())
        return;
    if (impl->outputOpen) {
        // Under the render lock, so every node started meanwhile begins with the
        // same cycle.
        std::lock_guard lock(impl->core->renderMutex);
        impl->running.store(true, std::memory_order_release);
        return;
    }
    impl->running.store(true);
    try {
        impl->output->start(*impl);
    } catch (...) {
        impl->running.store(false);
        throw;
    }
    impl->outputOpen = true;
}

void AudioEngine::hold()
{
    if (!impl->running.load())
        return;
    // Taking the lock waits for the cycle under way; the next ones play the fade-out
    // and then silence.
    std::lock_guard lock(impl->core->renderMutex);
    impl->renderFadeOut();
    impl->running.store(false, std::memory_order_release);
}

void AudioEngine::pause()
{
    if (!impl->outputOpen)
        return;
    hold();
    if (!impl->output->isOffline() && !impl->output->isLost()) {
        // Let the device take the fade-out before it stops; a device that does not
        // pull within a moment is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (;;) {
            {
                std::lock_guard lock(impl->core->renderMutex);
                if (impl->tailPlayed >= impl->tailFrames)
                    break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    impl->output->stop();
    {
        // What the output did not play of the fade-out goes with it.
        std::lock_guard lock(impl->core->renderMutex);
        impl->tailPlayed = impl->tailFrames;
    }
    impl->outputOpen = false;
    impl->running.store(false);
}

void AudioEngine::stop()
{
    pause();
    reset();
}

void AudioEngine::reset()
{
    std::lock_guard lock(impl->core->renderMutex);
    for (auto& node : impl->nodes) {
        node->resetRenderState();
        // A tap's next buffer begins with the next run.
        if (TapState* tap = node->tap.load(std::memory_order_acquire))
            tap->discardPending();
        node->framesRendered = 0; // node clocks restart together with the time-pitch units
    }
}

bool AudioEngine::prepare(double timeoutSeconds)
{
    std::vector<std::shared_ptr<AudioNode>> nodes;
    {
        std::lock_guard lock(impl->core->renderMutex);
        nodes = impl->nodes;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(int64_t(std::max(timeoutSeconds, 0.0) * 1e6));
    for (;;) {
        const bool ready =
            std::all_of(nodes.begin(), nodes.end(), [](const auto& node) { return node->isPrepared(); });
        if (ready)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        impl->core->nudgeReader();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

bool AudioEngine::isRunning() const
{
    return impl->running.load();
}

bool AudioEngine::outputLost() const
{
    return impl->outputOpen && impl->output->isLost();
}

uint64_t AudioEngine::hostTimeNow() const
{
    return impl->output->hostTimeNow();
}
