#include "audio/GaplessLoopScheduler.h"

#include "platform/audio/PlayerNode.h"

#include <algorithm>

GaplessLoopScheduler::GaplessLoopScheduler(std::shared_ptr<PlayerNode> player, QString path,
                                           int64_t firstFrame, uint32_t frameCount, double sampleRate,
                                           int64_t fileFrames)
    : player(std::move(player)), path(std::move(path)), first(firstFrame),
      frames(std::max<uint32_t>(1, frameCount)), sampleRate(sampleRate), fileFrames(fileFrames)
{
}

void GaplessLoopScheduler::start(uint32_t skipFrames, double playbackRate)
{
    start(skipFrames, std::function<double()>([playbackRate] { return playbackRate; }));
}

void GaplessLoopScheduler::start(uint32_t skipFrames, std::function<double()> playbackRate)
{
    if (laps)
        return;
    const uint32_t skip = std::min(skipFrames, frames - 1);
    // Whole frames given as seconds: the lap scheduler's rounding gives them back
    // exactly, so every lap is `frames` long and lap k starts k whole laps on.
    const double lower = double(first) / sampleRate;
    const double upper = double(first + int64_t(frames)) / sampleRate;
    const double cue = double(first + int64_t(skip)) / sampleRate;
    laps = StemLoopPlayer::make(StemLoopPlayer::nodeTarget(player, path), fileFrames, lower, upper, cue,
                                sampleRate);
    laps->start(std::move(playbackRate));
}

void GaplessLoopScheduler::stop()
{
    if (laps)
        laps->cancel();
}
