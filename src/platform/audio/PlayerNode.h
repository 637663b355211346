#pragma once

#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioNode.h"
#include "platform/audio/RenderClock.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

struct ScheduledItem;

// Plays scheduled file segments and buffers on its own timeline.
//
// Timeline: player sample time counts frames at the node's output rate from the
// moment the player starts (0 = its first frame). Each scheduled item occupies
// `frameCount` frames of it: a timed item from the sample time given, an untimed
// item directly behind the item queued before it (or at once, when the queue has
// run dry). Frames of a timed item that lie in the past when it comes up are
// skipped, so items stay sample-locked to the timeline; gaps play silence.
//
// Segments stream from disk on the engine's reader thread through a prefetch ring;
// the audio thread only copies frames. The node's output must be connected before
// anything is scheduled: items take the format of that connection. A file at a
// different sample rate plays as silence for its length (connect in the file's
// format); mono files fill every channel, and files that cannot be read play as
// silence, so an item always keeps its length.
//
// Completions run on the engine's completion thread, once per item. A stop()
// discards the queue and the completions of everything scheduled before it.
class PlayerNode : public AudioNode, public RenderClock
{
public:
    PlayerNode();
    ~PlayerNode() override;

    // Queues `frameCount` frames of the audio file at `path` from file frame
    // `startFrame`. `atSampleTime` (player frames) places it on the timeline; none
    // puts it behind what is queued. `completion` runs when `type` is reached.
    // Any thread, including a completion; never waits for the audio thread.
    // At most 4096 items may be queued; beyond that the item is dropped and false
    // is returned. Throws std::logic_error when the output is not connected.
    bool scheduleSegment(const QString& path, int64_t startFrame, int64_t frameCount,
                         std::optional<int64_t> atSampleTime = std::nullopt,
                         CompletionType type = CompletionType::dataConsumed,
                         CompletionHandler completion = {});

    // Queues a whole buffer (its frameLength() frames), in the buffer's channel
    // layout mapped to the node's (mono fills every channel). Same rules as
    // scheduleSegment(); the buffer must not change afterwards.
    bool scheduleBuffer(std::shared_ptr<const AudioBuffer> buffer,
                        std::optional<int64_t> atSampleTime = std::nullopt,
                        CompletionType type = CompletionType::dataConsumed,
                        CompletionHandler completion = {});

    // Starts the timeline with the engine's next render cycle. Nothing when already
    // playing. Control thread; may wait up to one render cycle.
    void play();
    // Starts the timeline at host time `hostTime` (ticks of the engine's host clock,
    // AudioEngine::hostTimeNow()): sample time 0 is the frame rendered for that
    // moment. Above a time-pitch unit that is the frame the unit puts out then
    // (before its latency), whatever the node's rate; as the unit pulls its input
    // ahead, a time closer than that look-ahead (or already passed) begins the
    // timeline in the past and skips its late frames, so that nodes given one host
    // time stay sample-locked. Control thread; may wait up to one render cycle.
    void play(uint64_t hostTime);
    // Stops: discards every queued item; their completions (and those of items
    // already finished but not yet reported) never run. After it returns no such
    // completion is running, unless stop() is called from a completion. The next
    // play() starts a new timeline at 0. Control thread; may wait up to one render
    // cycle and for a running completion.
    void stop();
    // Any thread.
    bool isPlaying() const;
    // Seconds of the engine's largest pull so far (the device's period), 0 before
    // the first or when not attached. Any thread.
    double devicePeriodSeconds() const;
    // Seconds of this node's audio that the disk reader reads at a time (0 while
    // the output is not connected). Any thread.
    double readerChunkSeconds() const;

    // True once the first item scheduled since the timeline last (re)started has its
    // first frames ready in memory (or nothing is queued), so playback can begin on
    // that item's first frame. AudioEngine::prepare() waits for it.
    bool isPrepared() const override;

    // The node time of the start of the node's latest render cycle, with the host
    // time of that cycle; none before the node has rendered. Any thread; never blocks.
    std::optional<AudioTime> lastRenderTime() const;
    // `nodeTime` as player time (frames since the player started, at its rate);
    // none while the player is not playing. Any thread; never blocks.
    std::optional<AudioTime> playerTime(const AudioTime& nodeTime) const;
    std::optional<AudioTime> heardPlayerTime(uint64_t hostTime) const override;

protected:
    void render(const RenderContext& context, float* const* out, int frames) override;
    void resetRenderState() override;

private:
    struct Impl;
    bool enqueue(std::shared_ptr<ScheduledItem> item);
    // Starts a new timeline, at `hostTime` when given, else on the next render cycle.
    void startPlaying(std::optional<uint64_t> hostTime);
    std::unique_ptr<Impl> impl;
};
