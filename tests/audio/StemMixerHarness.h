#pragma once

#include "audio/StemMixer.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"

#include <QCoreApplication>

#include <algorithm>
#include <memory>
#include <vector>

// Engines for the stem player that render on demand (44.1 kHz stereo, simulated
// host clock), so playback tests hear exactly what the player scheduled.
inline StemMixer::EngineFactory manualEngineFactory()
{
    return [] {
        return std::make_unique<AudioEngine>(std::make_unique<ManualOutput>(AudioFormat{44100, 2}));
    };
}

// Renders `frames` frames of the mixer's left output channel (its engine must
// exist and run) in device-sized buffers, as a sound card would pull them, so
// completions that schedule more audio run between buffers; then lets the main
// thread take the completions that came due.
inline std::vector<float> renderMix(StemMixer& mixer, int64_t frames)
{
    constexpr int64_t bufferFrames = 512;
    auto& output = static_cast<ManualOutput&>(mixer.engineForTesting()->output());
    AudioBuffer buffer(output.format(), bufferFrames);
    std::vector<float> left;
    left.reserve(size_t(frames));
    for (int64_t done = 0; done < frames; done += bufferFrames) {
        output.render(std::min(bufferFrames, frames - done), buffer);
        left.insert(left.end(), buffer.channel(0), buffer.channel(0) + buffer.frameLength());
    }
    QCoreApplication::processEvents();
    return left;
}
