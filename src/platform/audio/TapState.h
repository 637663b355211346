#pragma once

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/SpscQueue.h"

#include <atomic>
#include <functional>
#include <vector>

// Receives a node's output in buffers of the size asked for, on the engine's
// completion thread (never the audio thread). `when` is the time of the buffer's
// first frame.
using TapBlock = std::function<void(const AudioBuffer& buffer, const AudioTime& when)>;

// Engine-internal: a tap's hand-over from the render thread to the completion thread.
struct TapState {
    TapState(AudioFormat format, int bufferFrames, TapBlock block);

    // Render thread: copies `frames` frames of `planes`, first frame at `hostTime`
    // and node sample time `sampleTime`. Drops the block when the ring is full.
    void push(const float* const* planes, int frames, uint64_t hostTime, int64_t sampleTime);

    // Completion thread: calls the block for every whole buffer that has arrived.
    void deliver();

    // Render thread (or a control thread holding the render lock): drops what has
    // been pushed and not yet delivered, so that the next buffer begins with the
    // next frame pushed. For a restart: no buffer mixes two runs.
    void discardPending()
    {
        discardThrough.store(written.load(std::memory_order_relaxed), std::memory_order_release);
    }

    struct Marker {
        int64_t frame = 0; // ring frame index of the pushed block's first frame
        uint64_t hostTime = 0;
        int64_t sampleTime = 0;
    };

    AudioFormat format;
    int bufferFrames;
    TapBlock block;
    std::vector<float> ring; // interleaved
    int64_t ringFrames;
    std::atomic<int64_t> written{0};
    std::atomic<int64_t> read{0};
    std::atomic<int64_t> discardThrough{0}; // frames before it are never delivered
    SpscQueue<Marker> markers{4096};
    Marker current;       // completion thread: the latest marker at or before `read`
    Marker pendingMarker; // completion thread: a marker popped but not yet reached
    bool hasPending = false;
    AudioBuffer out;
};
