/*
 * Measures an audio file by decoding it block by block and adding up the frames delivered, then
 * compares that length with an expected one.
 */
#include "platform/DecodedLength.h"

#include "platform/AudioFile.h"

#include <cmath>
#include <vector>

namespace
{

constexpr int64_t blockFrames = 16384;

} // namespace

DecodedLength DecodedLength::of(const QString& path)
{
    AudioFile file = AudioFile::openForReading(path);
    DecodedLength length;
    length.sampleRate = file.sampleRate();
    length.channels = file.channels();
    // A frame holds one sample per channel, so stereo needs 16384 * 2 = 32768 floats.
    std::vector<float> block(size_t(blockFrames) * size_t(length.channels));
    for (;;) {
        const int64_t got = file.read(block.data(), blockFrames);
        if (got <= 0)
            break;
        length.frames += got;
    }
    return length;
}

bool DecodedLength::matches(double expectedSeconds) const
{
    // Negative means too short: against 10 s, 9.995 s passes and 9.98 s does not.
    const double difference = seconds() - expectedSeconds;
    return std::isfinite(difference) && difference >= -shortBySeconds && difference <= longBySeconds;
}
