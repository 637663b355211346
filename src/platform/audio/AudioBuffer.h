#pragma once

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <vector>

// A block of non-interleaved 32-bit float audio: one plane per channel, room for
// `frameCapacity()` frames of which `frameLength()` are valid.
// Not synchronised: one thread at a time, or shared read-only once scheduled.
class AudioBuffer
{
public:
    // Allocates (and zeroes) room for `frameCapacity` frames in `format`.
    AudioBuffer(AudioFormat format, int64_t frameCapacity);

    const AudioFormat& format() const { return bufferFormat; }
    int channels() const { return bufferFormat.channels; }
    int64_t frameCapacity() const { return capacity; }
    int64_t frameLength() const { return length; }
    // Held between 0 and frameCapacity().
    void setFrameLength(int64_t frames);

    float* channel(int index) { return planes[size_t(index)]; }
    const float* channel(int index) const { return planes[size_t(index)]; }
    float* const* channelPointers() { return planes.data(); }
    const float* const* channelPointers() const { return planes.data(); }

private:
    AudioFormat bufferFormat;
    int64_t capacity = 0;
    int64_t length = 0;
    std::vector<float> storage;
    std::vector<float*> planes;
};
