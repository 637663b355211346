#pragma once

#include "audio/StemLoopPlayer.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class PlayerNode;

// Keeps the laps of the song's loop queued on the song's player node so that they
// join without a gap. Laps are timed items on the node's timeline, laid out by the
// lap scheduler the stem player uses (StemLoopPlayer) with whole-frame loop ends:
// the first lap plays from the start point to the loop end at node time 0, lap k
// begins at (end − start) + k × (end − first) frames, and enough laps stay queued
// ahead for the playback rate. A lap never depends on when the one before it was
// consumed, so a queue that runs short (a tiny loop at a fast rate) costs at most a
// gap, never a lasting shift of the timeline.
//
// The song player holds the only strong reference; lap completions hold the lap
// scheduler weakly. Once stop() has returned no further lap is queued, even when
// the stopping node still reports laps as consumed.
class GaplessLoopScheduler
{
public:
    // One lap is `frameCount` frames (at least 1) of the file at `path` (`fileFrames`
    // long, `sampleRate` frames per second) from file frame `firstFrame`.
    GaplessLoopScheduler(std::shared_ptr<PlayerNode> player, QString path, int64_t firstFrame,
                         uint32_t frameCount, double sampleRate, int64_t fileFrames);

    // Queues the first lap without its first `skipFrames` frames (less than
    // frameCount) and the laps ahead for `playbackRate`. Main thread.
    void start(uint32_t skipFrames, double playbackRate);
    // The same for a rate that may change while the loop plays (asked on the
    // engine's completion thread until stop() returns).
    void start(uint32_t skipFrames, std::function<double()> playbackRate);

    // No lap is queued after this returns. Any thread; blocks at most for one
    // scheduling call in progress.
    void stop();

    int64_t firstFrame() const { return first; }
    uint32_t frameCount() const { return frames; }

private:
    const std::shared_ptr<PlayerNode> player;
    const QString path;
    const int64_t first;
    const uint32_t frames;
    const double sampleRate;
    const int64_t fileFrames;
    std::shared_ptr<StemLoopPlayer> laps;
};
