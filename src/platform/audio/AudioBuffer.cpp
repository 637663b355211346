/*
 * Holds every channel in one zeroed block, with a pointer to the start of each plane.
 */
#include "platform/audio/AudioBuffer.h"

#include <algorithm>

AudioBuffer::AudioBuffer(AudioFormat format, int64_t frameCapacity)
    : bufferFormat(format), capacity(std::max<int64_t>(frameCapacity, 0))
{
    const int channelCount = std::max(format.channels, 0);
    storage.assign(size_t(capacity) * size_t(channelCount), 0.0f);
    planes.resize(size_t(channelCount));
    // Two channels of 512 frames start at 0 and 512; resizing `storage` later would invalidate
    // these pointers.
    for (int c = 0; c < channelCount; ++c)
        planes[size_t(c)] = storage.data() + size_t(c) * size_t(capacity);
}

void AudioBuffer::setFrameLength(int64_t frames)
{
    length = std::clamp<int64_t>(frames, 0, capacity);
}
