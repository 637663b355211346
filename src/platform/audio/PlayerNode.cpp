#include "platform/audio/PlayerNode.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/EngineCore.h"
#include "platform/audio/HeardHistory.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/RenderContext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace
{

constexpr size_t queueCapacity = 4096;
constexpr int64_t ringFramesMax = 65536;
constexpr int64_t notStarted = INT64_MIN;
constexpr double overdueSeconds = 0.02;

// Seconds from host time `from` to host time `to`; negative when `to` is earlier.
double secondsFrom(uint64_t from, uint64_t to)
{
    return to >= from ? HostClock::secondsForTicks(to - from) : -HostClock::secondsForTicks(from - to);
}

} // namespace

struct PlayerNode::Impl {
    std::shared_ptr<PlayerShared> shared = std::make_shared<PlayerShared>();
    std::mutex scheduleMutex; // serialises producers of `queue`
    SpscQueue<ItemHandle*> queue{queueCapacity};
    // The first item scheduled since the queue was last emptied: what playback
    // begins with, so what prepare() waits for. Guarded by scheduleMutex.
    std::shared_ptr<ScheduledItem> head;

    // Render state: changed by the render thread, or by control threads holding the
    // render lock.
    ItemHandle* current = nullptr;
    bool playing = false;
    bool started = false;
    bool startAtHost = false;
    uint64_t startHost = 0;
    int64_t cursor = 0;  // player sample time of the next frame
    int64_t prevEnd = 0; // where an untimed item goes
    std::atomic<bool> playingFlag{false};
    std::atomic<int64_t> startNodeSample{notStarted};

    // lastRenderTime, published by the render thread under a sequence counter.
    std::atomic<uint32_t> sequence{0};
    std::atomic<int64_t> renderSample{0};
    std::atomic<uint64_t> renderHost{0};
    std::atomic<double> renderRate{0};
    std::atomic<bool> hasRendered{false};

    // What the time-pitch unit downstream has put out, copied once per cycle. The
    // render thread only try-locks `heardMutex` and skips a cycle's copy when a
    // reader holds it; readers hold it for one copy.
    mutable std::mutex heardMutex;
    HeardHistory heard;
    double heardScale = 1;
    bool hasHeard = false;

    // Takes every queued item out (render lock held, or no engine).
    void drain(std::vector<ItemHandle*>& out)
    {
        if (current)
            out.push_back(current);
        current = nullptr;
        ItemHandle* handle = nullptr;
        while (queue.pop(handle))
            out.push_back(handle);
        playing = false;
        started = false;
        startAtHost = false;
        cursor = 0;
        prevEnd = 0;
        playingFlag.store(false);
        startNodeSample.store(notStarted);
    }
};

PlayerNode::PlayerNode() : impl(std::make_unique<Impl>()) {}

PlayerNode::~PlayerNode()
{
    std::vector<ItemHandle*> items;
    impl->drain(items);
    for (ItemHandle* h : items)
        EngineCore::release(h);
}

bool PlayerNode::enqueue(std::shared_ptr<ScheduledItem> item)
{
    item->owner = impl->shared;
    std::lock_guard lock(impl->scheduleMutex);
    item->generation = impl->shared->generation.load();
    auto* handle = new ItemHandle(item);
    if (!impl->queue.push(handle)) {
        delete handle;
        return false;
    }
    if (!impl->head || impl->head->generation != item->generation)
        impl->head = item; // the first item since a stop or an engine reset
    if (item->isSegment() && engineCore())
        engineCore()->stream(item);
    return true;
}

bool PlayerNode::scheduleSegment(const QString& path, int64_t startFrame, int64_t frameCount,
                                 std::optional<int64_t> atSampleTime, CompletionType type,
                                 CompletionHandler completion)
{
    const AudioFormat f = outputFormat();
    if (!f.isValid())
        throw std::logic_error("scheduleSegment on a player whose output is not connected");
    auto item = std::make_shared<ScheduledItem>();
    item->timed = atSampleTime.has_value();
    item->at = atSampleTime.value_or(0);
    item->frameCount = std::max<int64_t>(frameCount, 0);
    item->type = type;
    item->completion = std::move(completion);
    item->path = path;
    item->fileStart = std::max<int64_t>(startFrame, 0);
    item->channels = f.channels;
    item->sampleRate = f.sampleRate;
    item->ringFrames = std::max<int64_t>(std::min(item->frameCount, ringFramesMax), 1);
    item->ring.assign(size_t(item->ringFrames) * size_t(f.channels), 0.0f);
    return enqueue(std::move(item));
}

bool PlayerNode::scheduleBuffer(std::shared_ptr<const AudioBuffer> buffer,
                                std::optional<int64_t> atSampleTime, CompletionType type,
                                CompletionHandler completion)
{
    if (!outputFormat().isValid())
        throw std::logic_error("scheduleBuffer on a player whose output is not connected");
    if (!buffer)
        return false;
    auto item = std::make_shared<ScheduledItem>();
    item->timed = atSampleTime.has_value();
    item->at = atSampleTime.value_or(0);
    item->frameCount = buffer->frameLength();
    item->type = type;
    item->completion = std::move(completion);
    item->buffer = std::move(buffer);
    return enqueue(std::move(item));
}

void PlayerNode::play()
{
    startPlaying(std::nullopt);
}

void PlayerNode::play(uint64_t hostTime)
{
    startPlaying(hostTime);
}

void PlayerNode::startPlaying(std::optional<uint64_t> hostTime)
{
    std::unique_lock<std::mutex> lock;
    if (engineCore())
        lock = std::unique_lock(engineCore()->renderMutex);
    if (impl->playing)
        return;
    impl->playing = true;
    impl->started = false;
    impl->startAtHost = hostTime.has_value();
    if (hostTime)
        impl->startHost = *hostTime;
    impl->playingFlag.store(true);
}

void PlayerNode::stop()
{
    // The generation goes first and on its own: a running completion may itself be
    // scheduling on this node, so no other lock may be held while waiting for it.
    if (engineCore())
        engineCore()->bumpGeneration(*impl->shared);
    else
        impl->shared->generation.fetch_add(1);
    std::vector<ItemHandle*> items;
    items.reserve(queueCapacity + 1);
    {
        std::lock_guard schedule(impl->scheduleMutex);
        std::unique_lock<std::mutex> lock;
        if (engineCore())
            lock = std::unique_lock(engineCore()->renderMutex);
        impl->drain(items);
        impl->head.reset();
    }
    for (ItemHandle* h : items)
        EngineCore::release(h);
}

void PlayerNode::resetRenderState()
{
    // The render lock is held by the engine: drop the queue without waiting for
    // completions (one that is running may finish). The items, rings and all, are
    // freed on the completion thread (their completions no longer run), not here
    // while the audio thread waits for the lock.
    impl->shared->generation.fetch_add(1);
    std::vector<ItemHandle*> items;
    impl->drain(items);
    for (ItemHandle* h : items) {
        if (engineCore())
            engineCore()->finished(h, 0);
        else
            EngineCore::release(h);
    }
    std::lock_guard heardLock(impl->heardMutex);
    impl->hasHeard = false;
}

bool PlayerNode::isPlaying() const
{
    return impl->playingFlag.load();
}

double PlayerNode::devicePeriodSeconds() const
{
    const EngineCore* core = engineCore();
    return core ? core->devicePeriodSeconds() : 0.0;
}

double PlayerNode::readerChunkSeconds() const
{
    const double rate = outputFormat().sampleRate;
    return rate > 0 ? EngineCore::readChunkFrames / rate : 0.0;
}

bool PlayerNode::isPrepared() const
{
    // Enough frames for a few render cycles: the reader streams the rest well ahead.
    constexpr int64_t prerollFrames = 4 * AudioEngine::maxFramesPerCycle;
    std::lock_guard lock(impl->scheduleMutex);
    const auto& item = impl->head;
    if (!item || !item->isSegment() || item->owner->generation.load() != item->generation)
        return true;
    const int64_t wanted = std::min(item->frameCount, prerollFrames);
    return item->written.load(std::memory_order_acquire) >= wanted ||
           item->consumed.load(std::memory_order_acquire) > 0;
}

std::optional<AudioTime> PlayerNode::lastRenderTime() const
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        const uint32_t before = impl->sequence.load(std::memory_order_acquire);
        if (before & 1u)
            continue;
        AudioTime time;
        const bool rendered = impl->hasRendered.load(std::memory_order_relaxed);
        time.sampleTime = impl->renderSample.load(std::memory_order_relaxed);
        time.hostTime = impl->renderHost.load(std::memory_order_relaxed);
        time.sampleRate = impl->renderRate.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (impl->sequence.load(std::memory_order_relaxed) != before)
            continue;
        if (!rendered)
            return std::nullopt;
        return time;
    }
    return std::nullopt;
}

std::optional<AudioTime> PlayerNode::playerTime(const AudioTime& nodeTime) const
{
    const int64_t start = impl->startNodeSample.load();
    if (!impl->playingFlag.load() || start == notStarted || !nodeTime.sampleTimeValid)
        return std::nullopt;
    AudioTime time = nodeTime;
    time.sampleTime = nodeTime.sampleTime - start;
    return time;
}

std::optional<AudioTime> PlayerNode::heardPlayerTime(uint64_t hostTime) const
{
    HeardHistory heard;
    double scale = 1;
    {
        std::lock_guard lock(impl->heardMutex);
        if (!impl->hasHeard || impl->heard.count == 0 || !(impl->heard.frameRate > 0))
            return std::nullopt;
        heard = impl->heard;
        scale = impl->heardScale;
    }
    const int64_t start = impl->startNodeSample.load();
    const double rate = impl->renderRate.load(std::memory_order_relaxed);
    if (!impl->playingFlag.load() || start == notStarted || !(rate > 0))
        return std::nullopt;
    const double seconds = hostTime >= heard.cycleHost
                               ? HostClock::secondsForTicks(hostTime - heard.cycleHost)
                               : -HostClock::secondsForTicks(heard.cycleHost - hostTime);
    double frame = heard.cycleFrame + seconds * heard.frameRate;
    if (heard.paced) {
        // Nothing is heard beyond what was rendered: once the device has stopped
        // pulling (a cycle is overdue by more than a period, and a little for uneven
        // pulls), the position stops with the last cycle and the period after it
        // instead of running on over silence.
        const double last = heard.cycleFrame + 2 * heard.cycleFrames + overdueSeconds * heard.frameRate;
        const uint64_t now = HostClock::now();
        const double nowFrame = heard.cycleFrame + secondsFrom(heard.cycleHost, now) * heard.frameRate;
        if (nowFrame > last)
            frame = std::min(frame, last);
    }
    AudioTime time;
    time.sampleTime = std::llround(heard.positionAt(frame) * scale) - start;
    time.sampleRate = rate;
    time.hostTime = hostTime;
    return time;
}

namespace
{

// Copies `count` frames of an item, from its frame `from`, into `out` at `pos`;
// null `out` discards them. Returns the frames taken (fewer when a streamed
// segment has not arrived yet and waiting is not allowed).
int64_t takeFrames(ScheduledItem& item, float* const* out, int channels, int pos, int64_t count,
                   const RenderContext& context)
{
    const int64_t consumed = item.consumed.load(std::memory_order_relaxed);
    count = std::min(count, item.frameCount - consumed);
    if (count <= 0)
        return 0;
    if (!item.isSegment()) {
        const AudioBuffer& buffer = *item.buffer;
        if (out) {
            const int bufferChannels = buffer.channels();
            for (int c = 0; c < channels; ++c) {
                const int from = bufferChannels == 1 ? 0 : c;
                if (from >= bufferChannels)
                    continue;
                std::copy_n(buffer.channel(from) + consumed, count, out[c] + pos);
            }
        }
        item.consumed.store(consumed + count, std::memory_order_release);
        return count;
    }
    int64_t available = item.written.load(std::memory_order_acquire) - consumed;
    if (available < count && context.offline) {
        // Offline: nobody is listening, so wait for the reader instead of dropping out.
        // The ring holds fewer frames than a long skip may need, so a skip takes what
        // has arrived and waits for the rest piece by piece. A stop from another thread
        // makes the reader drop the item: the wait ends then, or it would hold the
        // render lock that the stop is waiting for.
        if (!out) {
            int64_t taken = 0;
            while (taken < count && item.owner->generation.load() == item.generation) {
                const int64_t piece = std::min(count - taken, available);
                if (piece > 0) {
                    taken += piece;
                    item.consumed.store(consumed + taken, std::memory_order_release);
                } else {
                    context.core->nudgeReader();
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                available = item.written.load(std::memory_order_acquire) - (consumed + taken);
            }
            return taken;
        }
        while (available < count && item.owner->generation.load() == item.generation) {
            context.core->nudgeReader();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            available = item.written.load(std::memory_order_acquire) - consumed;
        }
    }
    if (!out && !context.offline) {
        // Frames whose time has passed are dropped whether or not they have arrived:
        // a late segment (a lap the reader has not reached yet) is skipped at once
        // and playback goes on with its frames still to come; the reader moves past
        // what was skipped.
        item.consumed.store(consumed + count, std::memory_order_release);
        return count;
    }
    count = std::max<int64_t>(std::min(count, available), 0);
    if (out) {
        const int itemChannels = item.channels;
        for (int64_t i = 0; i < count; ++i) {
            const float* frame =
                item.ring.data() + size_t((consumed + i) % item.ringFrames) * size_t(itemChannels);
            for (int c = 0; c < channels && c < itemChannels; ++c)
                out[c][pos + i] = frame[c];
        }
    }
    item.consumed.store(consumed + count, std::memory_order_release);
    return count;
}

} // namespace

void PlayerNode::render(const RenderContext& context, float* const* out, int frames)
{
    Impl& s = *impl;
    const AudioFormat& f = renderFormat();
    const int channels = f.channels;
    if (firstPullOfCycle()) {
        s.sequence.fetch_add(1, std::memory_order_relaxed);
        // Orders the odd count before the fields below: a reader that sees a new field
        // must also see that a write is under way, and retry.
        std::atomic_thread_fence(std::memory_order_release);
        // Through a time-pitch unit the node is pulled ahead of what the unit has put
        // out; its clock is the input frame matching the unit's output instead.
        const bool clocked = context.clockPosition >= 0;
        const int64_t sample = clocked ? int64_t(std::llround(context.clockPosition)) : nodeSampleTime();
        s.renderSample.store(sample, std::memory_order_relaxed);
        s.renderHost.store(clocked ? context.clockHost : pullHostTime(), std::memory_order_relaxed);
        s.renderRate.store(f.sampleRate, std::memory_order_relaxed);
        s.hasRendered.store(true, std::memory_order_relaxed);
        s.sequence.fetch_add(1, std::memory_order_release);
        if (context.heard) {
            std::unique_lock heardLock(s.heardMutex, std::try_to_lock);
            if (heardLock.owns_lock()) {
                s.heard = *context.heard;
                s.heardScale = context.heardScale;
                s.hasHeard = true;
            }
        }
    }
    for (int c = 0; c < channels; ++c)
        std::fill_n(out[c], frames, 0.0f);
    if (!s.playing)
        return;

    int pos = 0;
    if (!s.started) {
        // The node sample time at which the timeline begins. A start time read
        // through the clock may already lie behind what has been pulled (the unit's
        // look-ahead); the timeline then begins in the past and its late frames are
        // skipped, so that every node given one host time stays on one timeline.
        int64_t origin = nodeSampleTime();
        if (s.startAtHost) {
            const double at =
                context.clockPosition >= 0
                    ? context.clockPosition + secondsFrom(context.clockHost, s.startHost) * context.clockRate
                    : double(nodeSampleTime()) + secondsFrom(pullHostTime(), s.startHost) * f.sampleRate;
            origin = std::llround(at);
            if (origin - nodeSampleTime() >= frames)
                return;
        }
        s.started = true;
        pos = int(std::max<int64_t>(origin - nodeSampleTime(), 0));
        s.cursor = nodeSampleTime() + pos - origin;
        s.startNodeSample.store(origin);
    }

    // The player time of output frame `pos` is base + pos.
    const int64_t base = s.cursor - pos;
    while (pos < frames) {
        if (!s.current && !s.queue.pop(s.current))
            break;
        ScheduledItem& item = **s.current;
        const int64_t now = base + pos;
        if (!item.placed) {
            item.startTime = item.timed ? item.at : std::max(s.prevEnd, now);
            item.placed = true;
            s.prevEnd = item.startTime + item.frameCount;
        }
        if (item.startTime > now) {
            pos += int(std::min<int64_t>(item.startTime - now, frames - pos));
            continue;
        }
        // Frames of the item whose time has passed are skipped to stay on the timeline.
        const int64_t behind = now - (item.startTime + item.consumed.load(std::memory_order_relaxed));
        bool starved = false;
        if (behind > 0) {
            const int64_t left = item.frameCount - item.consumed.load(std::memory_order_relaxed);
            const int64_t skipped = takeFrames(item, nullptr, channels, 0, behind, context);
            starved = skipped < std::min(behind, left);
        } else {
            const int64_t wanted = frames - pos;
            const int64_t got = takeFrames(item, out, channels, pos, wanted, context);
            pos += int(got);
            starved = got < wanted && item.consumed.load(std::memory_order_relaxed) < item.frameCount;
        }
        if (item.consumed.load(std::memory_order_relaxed) >= item.frameCount) {
            const double delay = context.latency + context.deviceLatency;
            const int64_t due = context.outputFrame + context.frames +
                                std::llround(std::max(delay, 0.0) * context.outputRate);
            context.core->finished(s.current, due);
            s.current = nullptr;
            continue;
        }
        if (starved)
            break; // the reader is behind: silence now, catch up by skipping later
    }
    s.cursor = base + frames;
}
