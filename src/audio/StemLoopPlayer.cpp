#include "audio/StemLoopPlayer.h"

#include "platform/audio/PlayerNode.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr double secondsQueuedAhead = 0.125;
constexpr int fewestLapsAhead = 2;
constexpr int mostLapsAhead = 512;
constexpr int refillPeriods = 4;

int64_t nearest(double x)
{
    return std::llround(x);
}

// Puts a loop player's laps on a player node, at their sample times.
class NodeLapTarget : public StemLoopPlayer::Target
{
public:
    NodeLapTarget(std::shared_ptr<PlayerNode> node, QString path)
        : node(std::move(node)), path(std::move(path))
    {
    }

    void schedule(int64_t firstFrame, int64_t count, int64_t at, std::function<void()> consumed) override
    {
        node->scheduleSegment(path, firstFrame, count, at, CompletionType::dataConsumed, std::move(consumed));
    }
    double devicePeriodSeconds() const override { return node->devicePeriodSeconds(); }
    double readerChunkSeconds() const override { return node->readerChunkSeconds(); }

private:
    const std::shared_ptr<PlayerNode> node;
    const QString path;
};

} // namespace

std::shared_ptr<StemLoopPlayer> StemLoopPlayer::make(std::shared_ptr<Target> target, int64_t fileFrames,
                                                     double loopStartSeconds, double loopEndSeconds,
                                                     double cueSeconds, double sampleRate)
{
    return std::make_shared<StemLoopPlayer>(Key{}, std::move(target), fileFrames, loopStartSeconds,
                                            loopEndSeconds, cueSeconds, sampleRate);
}

StemLoopPlayer::StemLoopPlayer(Key, std::shared_ptr<Target> target, int64_t fileFrames, double loopStart,
                               double loopEnd, double cue, double rate)
    : target(std::move(target)), fileFrames(fileFrames), lower(loopStart), upper(loopEnd), cue(cue),
      rate(rate)
{
}

int StemLoopPlayer::lapsAhead(double lapSeconds, Pace pace)
{
    const double refill =
        refillPeriods * std::max(pace.devicePeriodSeconds, 0.0) + std::max(pace.readerChunkSeconds, 0.0);
    const double listening =
        std::max(secondsQueuedAhead, std::isfinite(refill) ? refill : secondsQueuedAhead);
    const double rate = pace.rate > 1 ? std::min(pace.rate, 64.0) : 1.0;
    // A lap too short to measure (or not a number) asks for the most laps.
    const double laps = lapSeconds > 0 ? std::ceil(listening * rate / lapSeconds) : double(mostLapsAhead);
    return int(std::clamp(laps, double(fewestLapsAhead), double(mostLapsAhead)));
}

int64_t StemLoopPlayer::lapStartFrame(int64_t k) const
{
    return nearest((double(k) * (upper - lower) + (upper - cue)) * rate);
}

void StemLoopPlayer::start(double playbackRate)
{
    start(std::function<double()>([playbackRate] { return playbackRate; }));
}

void StemLoopPlayer::start(std::function<double()> rateNow)
{
    std::lock_guard guard(lock);
    playbackRate = std::move(rateNow);
    enqueue(cue, 0, nearest((upper - cue) * rate));
    fillAhead();
}

void StemLoopPlayer::fillAhead()
{
    const Pace pace{playbackRate ? playbackRate() : 1.0, target->devicePeriodSeconds(),
                    target->readerChunkSeconds()};
    // The laps ahead, behind the one playing (at first the partial lap).
    const int wanted = lapsAhead(upper - lower, pace) + 1;
    for (int i = 0; i <= mostLapsAhead && queued < wanted && !cancelled; ++i)
        enqueueNextLap();
}

std::shared_ptr<StemLoopPlayer::Target> StemLoopPlayer::nodeTarget(std::shared_ptr<PlayerNode> node,
                                                                   QString path)
{
    return std::make_shared<NodeLapTarget>(std::move(node), std::move(path));
}

void StemLoopPlayer::cancel()
{
    std::lock_guard guard(lock);
    cancelled = true;
}

void StemLoopPlayer::enqueueNextLap()
{
    const int64_t k = nextLap++;
    enqueue(lower, lapStartFrame(k), lapStartFrame(k + 1));
}

void StemLoopPlayer::lapConsumed()
{
    std::lock_guard guard(lock);
    queued = std::max(queued - 1, 0);
    if (!cancelled)
        fillAhead();
}

void StemLoopPlayer::enqueue(double sourceSeconds, int64_t at, int64_t until)
{
    // The lap's content is as long as its slot on the timeline. Slot ends and the loop
    // end are rounded on their own, so a slot can be one frame longer than the loop's
    // frames; filling it with the frame after the loop end (rather than leaving one
    // frame of silence, a click at every such seam) keeps every seam gapless. Only the
    // end of the stem cuts a lap short.
    const int64_t firstFrame = nearest(sourceSeconds * rate);
    const int64_t count = std::min(until - at, fileFrames - firstFrame);
    if (count < 1)
        return;
    std::weak_ptr<StemLoopPlayer> weak = weak_from_this();
    ++queued;
    target->schedule(firstFrame, count, at, [weak] {
        if (auto self = weak.lock())
            self->lapConsumed();
    });
}
