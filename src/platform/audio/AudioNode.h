#pragma once

#include "platform/audio/AudioTypes.h"
#include "platform/audio/TapState.h"

#include <atomic>
#include <memory>

class EngineCore;
struct RenderContext;

// A node of the engine's graph: it renders one output of `outputFormat()` when the
// node downstream pulls it. Nodes are made on any thread, handed to
// AudioEngine::attach() as shared_ptr, and wired with AudioEngine::connect().
class AudioNode
{
public:
    virtual ~AudioNode();
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;

    // The volume a MixerNode applies to this node's output when this node feeds it
    // (a linear gain, 1 = unchanged; negative or not-a-number counts as 0). No
    // effect on a node that feeds anything else. Any thread; never blocks; the
    // change is ramped over the next render cycle.
    void setVolume(float gain);
    float volume() const;

    // The format of this node's output connection; invalid (sample rate 0) while the
    // output is not connected. Any thread; never blocks.
    AudioFormat outputFormat() const;

    // Seconds by which this node delays what passes through it. Any thread.
    virtual double latencySeconds() const { return 0; }

    // Whether the node could start now without dropping frames it is due to play
    // (a player whose first scheduled frames are still on disk could not). Control
    // thread; never blocks.
    virtual bool isPrepared() const { return true; }

    // Calls `block` on the engine's completion thread with every `bufferFrames`
    // frames of this node's output as they are rendered, timed by the host time of
    // their first frame. Replaces an earlier tap. The node must be attached and its
    // output connected. Control thread; may wait up to one render cycle.
    void installTap(int bufferFrames, TapBlock block);
    // After it returns the tap's block is not running and will not run again.
    // Control thread; may wait up to one render cycle and for a running block.
    void removeTap();

    // Render thread only: how a node pulls `frames` frames of its input `source`
    // into `out` (one plane per channel of the source's format), keeping the
    // source's counters and tap.
    static void pull(AudioNode& source, const RenderContext& context, float* const* out, int frames);
    // The same, when the caller knows the host time of the first frame better than
    // the cycle does (a rate converter holds frames before they leave).
    static void pullAt(AudioNode& source, const RenderContext& context, float* const* out, int frames,
                       uint64_t hostTime);

protected:
    AudioNode();

    // Audio thread: writes `frames` frames (at most AudioEngine::maxFramesPerCycle)
    // of output into `out` (one plane per output channel). Never allocates, locks,
    // logs or touches a file.
    virtual void render(const RenderContext& context, float* const* out, int frames) = 0;
    // Called with the render lock held when the engine is reset.
    virtual void resetRenderState() {}
    // Called with the render lock held when the engine detaches or disconnects
    // `source` from this node's inputs. Returns what must be freed once the lock is
    // released.
    virtual std::shared_ptr<void> inputRemoved(AudioNode* /*source*/) { return {}; }

    // Host ticks of the first frame of the current pull (render thread).
    uint64_t pullHostTime() const { return currentPullHost; }
    // Whether this pull is the node's first in the current cycle (render thread).
    bool firstPullOfCycle() const { return firstPullInCycle; }
    // The output format, read on the render thread or under the render lock.
    const AudioFormat& renderFormat() const { return format; }
    // Frames this node has output since it was attached or last reset (render thread).
    int64_t nodeSampleTime() const { return framesRendered; }
    // The engine this node is attached to, or null. Any thread: scheduling threads
    // read it while the control thread attaches and detaches.
    EngineCore* engineCore() const { return attachedCore.load(std::memory_order_acquire); }

private:
    friend class AudioEngine;
    friend class MixerNode;
    friend class TimePitchNode;

    // Changes `format` (under the render lock) and its lock-free copy.
    void setFormat(AudioFormat f);

    // Sets or clears (null) the engine this node is attached to; control thread.
    void setCore(std::shared_ptr<EngineCore> owner)
    {
        core = std::move(owner);
        attachedCore.store(core.get(), std::memory_order_release);
    }

    std::shared_ptr<EngineCore> core; // set while attached; changed only through setCore()
    std::atomic<EngineCore*> attachedCore{nullptr};
    AudioFormat format{0, 0}; // changed only under the render lock, through setFormat()
    // A copy that control threads read without the render lock, so that scheduling
    // during playback never makes the audio thread miss a cycle.
    std::atomic<double> publishedRate{0};
    std::atomic<int> publishedChannels{0};
    AudioNode* destination = nullptr; // changed only under the render lock
    std::atomic<float> mixVolume{1.0f};
    std::atomic<TapState*> tap{nullptr};
    std::shared_ptr<TapState> tapOwner;

    // Render-thread counters.
    int64_t framesRendered = 0; // frames this node has output since attach or reset
    uint64_t lastCycle = UINT64_MAX;
    int framesThisCycle = 0;
    uint64_t currentPullHost = 0;
    bool firstPullInCycle = false;
};
