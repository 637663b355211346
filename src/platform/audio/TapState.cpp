/*
 * Recuts blocks of varying length into buffers of one fixed size. push() copies a block into the
 * ring and queues a marker with its times; deliver() takes out whole buffers and dates each from
 * the latest marker at or before its first frame. `written` and `read` only grow, so their
 * difference is the fill, and the modulo is applied at access.
 */
#include "platform/audio/TapState.h"

#include "platform/audio/HostClock.h"

#include <algorithm>

// Eight buffers, but at least 32768 frames: 1024 gives 32768, 8192 gives 65536.
TapState::TapState(AudioFormat f, int frames, TapBlock b)
    : format(f), bufferFrames(std::max(frames, 1)), block(std::move(b)),
      ringFrames(std::max<int64_t>(int64_t(bufferFrames) * 8, 32768)), out(f, bufferFrames)
{
    ring.assign(size_t(ringFrames) * size_t(format.channels), 0.0f);
}

void TapState::push(const float* const* planes, int frames, uint64_t hostTime, int64_t sampleTime)
{
    const int64_t w = written.load(std::memory_order_relaxed);
    const int64_t r = read.load(std::memory_order_acquire);
    if (frames <= 0 || ringFrames - (w - r) < frames)
        return;
    // Queued before `written` is published, so a reader that sees the frames also finds their
    // marker.
    if (!markers.push(Marker{w, hostTime, sampleTime}))
        return;
    const int channels = format.channels;
    for (int i = 0; i < frames; ++i) {
        float* frame = ring.data() + size_t((w + i) % ringFrames) * size_t(channels);
        for (int c = 0; c < channels; ++c)
            frame[c] = planes[c][i];
    }
    written.store(w + frames, std::memory_order_release);
}

void TapState::deliver()
{
    const int channels = format.channels;
    while (true) {
        int64_t r = read.load(std::memory_order_relaxed);
        if (const int64_t skip = discardThrough.load(std::memory_order_acquire); r < skip) {
            r = skip;
            read.store(r, std::memory_order_release);
        }
        const int64_t w = written.load(std::memory_order_acquire);
        if (w - r < bufferFrames)
            return;
        // Find the latest marker at or before the buffer's first frame.
        while (true) {
            if (!hasPending) {
                if (!markers.pop(pendingMarker))
                    break;
                hasPending = true;
            }
            // Starts beyond this buffer's first frame, so it stays pending for a later one.
            if (pendingMarker.frame > r)
                break;
            current = pendingMarker;
            hasPending = false;
        }
        // With a marker at frame 1000 and r = 1024, both times advance by 24 frames.
        const int64_t offset = r - current.frame;
        AudioTime when;
        when.sampleRate = format.sampleRate;
        when.sampleTime = current.sampleTime + offset;
        when.hostTime = current.hostTime + HostClock::ticksForSeconds(double(offset) / format.sampleRate);
        for (int i = 0; i < bufferFrames; ++i) {
            const float* frame = ring.data() + size_t((r + i) % ringFrames) * size_t(channels);
            for (int c = 0; c < channels; ++c)
                out.channel(c)[i] = frame[c];
        }
        out.setFrameLength(bufferFrames);
        // `out` is a copy, so push() gets the space back before the block runs.
        read.store(r + bufferFrames, std::memory_order_release);
        if (block)
            block(out, when);
    }
}
