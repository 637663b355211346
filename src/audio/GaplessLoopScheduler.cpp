#include "audio/GaplessLoopScheduler.h"

#include "platform/audio/PlayerNode.h"

#include <algorithm>

GaplessLoopScheduler::GaplessLoopScheduler(std::shared_ptr<PlayerNode> player, QString path,
                                           int64_t firstFrame, uint32_t frameCount)
    : player(std::move(player)), path(std::move(path)), first(firstFrame),
      frames(std::max<uint32_t>(1, frameCount))
{
}

void GaplessLoopScheduler::enqueue(uint32_t skipFrames)
{
    std::lock_guard guard(lock);
    if (!active)
        return;
    const uint32_t skip = std::min(skipFrames, frames - 1);
    std::weak_ptr<GaplessLoopScheduler> weak = weak_from_this();
    player->scheduleSegment(path, first + skip, int64_t(frames - skip), std::nullopt,
                            CompletionType::dataConsumed, [weak] {
                                if (auto scheduler = weak.lock())
                                    scheduler->enqueue(0);
                            });
}

void GaplessLoopScheduler::stop()
{
    std::lock_guard guard(lock);
    active = false;
}
