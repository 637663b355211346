#pragma once

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioTypes.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// Engine-internal: the part of a player node that outlives it for its pending
// completions. A stop bumps `generation`; completions of older items do not run.
struct PlayerShared {
    std::atomic<uint64_t> generation{0};
};

// Engine-internal: one segment or buffer scheduled on a player node.
//
// Made by the scheduling thread, handed to the render thread through the player's
// queue, streamed by the reader thread (segments) and finally handed to the
// completion thread, which runs its completion and frees it. Every hand-over moves
// a heap-allocated shared_ptr, so the render thread never frees memory.
struct ScheduledItem {
    std::shared_ptr<PlayerShared> owner;
    uint64_t generation = 0;

    bool timed = false;     // starts at `at` rather than behind the previous item
    int64_t at = 0;         // player sample time of the first frame
    int64_t frameCount = 0; // frames the item occupies on the player's timeline
    CompletionType type = CompletionType::dataConsumed;
    CompletionHandler completion;

    // A buffer item reads `buffer` from `bufferOffset`.
    std::shared_ptr<const AudioBuffer> buffer;

    // A segment item streams `path` from `fileStart` through `ring`.
    QString path;
    int64_t fileStart = 0;
    int channels = 0;        // channels of the player's format (the ring's layout)
    double sampleRate = 0;   // the player's rate; a file at another rate plays as silence
    std::vector<float> ring; // interleaved, ringFrames × channels
    int64_t ringFrames = 0;
    std::atomic<int64_t> written{0};  // frames the reader has put in the ring (only grows)
    std::atomic<int64_t> consumed{0}; // frames the render thread has taken (only grows)

    // Render-thread state.
    bool placed = false;
    int64_t startTime = 0; // player sample time at which the item begins

    bool isSegment() const { return !buffer; }
};

using ItemHandle = std::shared_ptr<ScheduledItem>;
