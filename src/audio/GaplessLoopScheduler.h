#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

class PlayerNode;

// Keeps the laps of a loop queued on one player node so that they join without a
// gap: two laps are queued when playback starts, and every time the player has
// consumed one lap's data another whole lap goes in behind what is queued. The
// laps are never scheduled at the moment one ends, so the player never runs dry.
//
// The song player holds the only strong reference; lap completions hold it weakly.
// Once stop() has returned no further lap is queued, even when the stopping node
// still reports laps as consumed.
class GaplessLoopScheduler : public std::enable_shared_from_this<GaplessLoopScheduler>
{
public:
    // One lap is `frameCount` frames (at least 1) of the file at `path` from file
    // frame `firstFrame`.
    GaplessLoopScheduler(std::shared_ptr<PlayerNode> player, QString path, int64_t firstFrame,
                         uint32_t frameCount);

    // Queues one lap without its first `skipFrames` frames (less than frameCount).
    // Any thread, including the engine's completion thread; holds the lock only while
    // it schedules, never waits for the audio thread.
    void enqueue(uint32_t skipFrames);

    // No lap is queued after this returns. Any thread; blocks at most for one
    // scheduling call in progress.
    void stop();

    int64_t firstFrame() const { return first; }
    uint32_t frameCount() const { return frames; }

private:
    std::mutex lock;
    bool active = true; // guarded by lock
    const std::shared_ptr<PlayerNode> player;
    const QString path;
    const int64_t first;
    const uint32_t frames;
};
