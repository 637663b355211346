#include "audio/StemLoopPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

namespace
{

// Stands in for a player node: keeps what was scheduled and lets the test
// "consume" segments in order, as a node reading ahead would.
struct RecordingTarget : StemLoopPlayer::Target {
    struct Segment {
        int64_t firstFrame, count, at;
    };
    std::vector<Segment> segments;
    std::deque<std::function<void()>> unconsumed;

    void schedule(int64_t firstFrame, int64_t count, int64_t at, std::function<void()> consumed) override
    {
        segments.push_back({firstFrame, count, at});
        unconsumed.push_back(std::move(consumed));
    }
    void consumeOldest()
    {
        auto done = std::move(unconsumed.front());
        unconsumed.pop_front();
        done();
    }
};

TEST(StemLoopPlayer, QueuesEnoughLapsForAnEighthOfASecond)
{
    struct Case {
        double lapSeconds;
        int laps;
    };
    for (const Case c :
         {Case{1.0, 2}, Case{0.0625, 2}, Case{0.010, 13}, Case{0.001, 125}, Case{0.0001, 512}}) {
        SCOPED_TRACE(c.lapSeconds);
        EXPECT_EQ(StemLoopPlayer::lapsAhead(c.lapSeconds), c.laps);
        // Slower rates keep the eighth of a second of song; faster ones use laps up
        // faster, so the look-ahead counts in listening time.
        EXPECT_EQ(StemLoopPlayer::lapsAhead(c.lapSeconds, {0.5, 0, 0}), c.laps);

        auto target = std::make_shared<RecordingTarget>();
        auto player = StemLoopPlayer::make(target, 44100 * 10, 2.0, 2.0 + c.lapSeconds, 2.0, 44100);
        player->start();
        // The first partial lap, then the laps ahead (for the lap as the player works
        // it out from the loop's ends).
        EXPECT_EQ(target->segments.size(), size_t(1 + StemLoopPlayer::lapsAhead((2.0 + c.lapSeconds) - 2.0)));
    }
}

// The look-ahead covers, in listening time, what a refill may take: four device
// periods and one read of the reader, and never less than an eighth of a second.
TEST(StemLoopPlayer, TheLookAheadFollowsTheRateTheDevicePeriodAndTheReader)
{
    struct Case {
        double lapSeconds, rate, period, chunk;
        int laps;
    };
    const double chunk = 4096 / 44100.0; // 92.9 ms
    for (const Case c : {
             Case{0.010, 4.0, 0, 0, 50},                          // a fast rate uses laps up faster
             Case{1.0, 4.0, 0, 0, 2},                             // never fewer than two
             Case{0.1, 2.0, 0, 0, 3},                             //
             Case{0.001, 4.0, 0, 0, 500},                         //
             Case{0.010, 1.0, 512 / 44100.0, chunk, 14},          // 139 ms: a small period and a read
             Case{0.010, 1.0, 4096 / 44100.0, chunk, 47},         // 464 ms: large device blocks
             Case{0.1, 4.0, 4096 / 44100.0, chunk, 19},           // the same at four times the speed
             Case{0.123, 1.0, 1024 / 48000.0, 4096 / 48000.0, 2}, //
             Case{0.0001, 4.0, 4096 / 44100.0, chunk, 512},       // at most 512
         }) {
        SCOPED_TRACE(testing::Message()
                     << c.lapSeconds << " s laps at rate " << c.rate << ", period " << c.period);
        EXPECT_EQ(StemLoopPlayer::lapsAhead(c.lapSeconds, {c.rate, c.period, c.chunk}), c.laps);
    }
}

// A rate raised while the loop plays tops the queue up as the next lap is consumed;
// a lower one lets it run down to what that rate needs.
TEST(StemLoopPlayer, TheQueueFollowsARateChangedWhilePlaying)
{
    auto target = std::make_shared<RecordingTarget>();
    auto rate = std::make_shared<double>(1.0);
    auto player = StemLoopPlayer::make(target, 44100 * 10, 2.0, 2.1, 2.0, 44100);
    player->start(std::function<double()>([rate] { return *rate; }));
    const auto queued = [&] { return target->unconsumed.size(); };
    EXPECT_EQ(queued(), size_t(1 + 2));
    *rate = 4.0;
    target->consumeOldest();
    EXPECT_EQ(queued(), size_t(1 + 5));
    *rate = 1.0;
    for (int i = 0; i < 4; ++i)
        target->consumeOldest();
    EXPECT_EQ(queued(), size_t(1 + 2));
    player->cancel();
}

TEST(StemLoopPlayer, LapsLandOnExactFramesOverThousandsOfLaps)
{
    struct Case {
        double rate, lower, upper, cue;
        int laps;
    };
    // Awkward lengths: a lap of 445.41 frames alternates 445 and 446 frames, and each
    // lap must fill its slot however the two are rounded.
    for (const Case c : {Case{44100, 1.0, 1.010, 1.0, 5000}, Case{22050, 0.3, 0.3101, 0.305, 5000},
                         Case{44100, 1.0, 1.0101, 1.0, 10000}, Case{48000, 0.123457, 0.2, 0.15, 10000},
                         Case{22050, 2.0, 2.00033, 2.0002, 10000}, Case{44100, 3.0, 4.0, 3.75, 2000},
                         Case{48000, 0.5, 1.5, 0.5, 2000}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " " << c.lower << "…" << c.upper << " cue " << c.cue);
        auto target = std::make_shared<RecordingTarget>();
        auto player = StemLoopPlayer::make(target, int64_t(c.rate * 10), c.lower, c.upper, c.cue, c.rate);
        player->start();
        while (target->segments.size() < size_t(c.laps))
            target->consumeOldest();

        const auto& segs = target->segments;
        EXPECT_EQ(segs[0].at, 0);
        EXPECT_EQ(segs[0].firstFrame, std::llround(c.cue * c.rate));
        EXPECT_EQ(segs[0].count, std::llround((c.upper - c.cue) * c.rate));
        for (size_t i = 1; i < segs.size(); ++i) {
            ASSERT_EQ(segs[i].at, segs[i - 1].at + segs[i - 1].count) << "lap " << i;
            ASSERT_EQ(segs[i].firstFrame, std::llround(c.lower * c.rate));
        }
        const int64_t k = int64_t(segs.size()) - 2;
        const double exact = (double(k) * (c.upper - c.lower) + (c.upper - c.cue)) * c.rate;
        EXPECT_LE(std::abs(double(segs.back().at) - exact), 0.5);
    }
}

TEST(StemLoopPlayer, StartsMidLoopWithAShortFirstLap)
{
    auto target = std::make_shared<RecordingTarget>();
    auto player = StemLoopPlayer::make(target, 44100 * 10, 3.0, 5.0, 4.75, 44100);
    player->start();
    ASSERT_EQ(target->segments.size(), 3u);
    EXPECT_EQ(target->segments[0].count, 11025); // 0.25 s
    EXPECT_EQ(target->segments[1].at, 11025);
    EXPECT_EQ(target->segments[2].at, 11025 + 88200);
}

// A stem that ends inside the loop plays what it has each lap, and the next lap
// still begins on time; one that ends before the cue sits out the first lap.
TEST(StemLoopPlayer, StemEndingInsideTheLoopPlaysItsPartOfEachLap)
{
    struct Case {
        double cue;
        int64_t fileFrames;
        std::vector<RecordingTarget::Segment> expected;
    };
    const Case cases[] = {
        // Loop 1…2 s at 1 kHz, stem 1.5 s long, run from the loop start.
        {1.0, 1500, {{1000, 500, 0}, {1000, 500, 1000}, {1000, 500, 2000}}},
        // Same stem, run from 1.75 s: the first lap has nothing to play, so a full
        // lap more stands in for it.
        {1.75, 1500, {{1000, 500, 250}, {1000, 500, 1250}, {1000, 500, 2250}}},
        // Stem 1.8 s, run from 1.6 s: 0.2 s of it in the first lap.
        {1.6, 1800, {{1600, 200, 0}, {1000, 800, 400}, {1000, 800, 1400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cue);
        auto target = std::make_shared<RecordingTarget>();
        auto player = StemLoopPlayer::make(target, c.fileFrames, 1.0, 2.0, c.cue, 1000);
        player->start();
        ASSERT_EQ(target->segments.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(target->segments[i].firstFrame, c.expected[i].firstFrame) << i;
            EXPECT_EQ(target->segments[i].count, c.expected[i].count) << i;
            EXPECT_EQ(target->segments[i].at, c.expected[i].at) << i;
        }
    }
}

TEST(StemLoopPlayer, NothingIsScheduledAfterCancelOrRelease)
{
    auto target = std::make_shared<RecordingTarget>();
    auto player = StemLoopPlayer::make(target, 44100 * 10, 1.0, 2.0, 1.0, 44100);
    player->start();
    target->consumeOldest();
    EXPECT_EQ(target->segments.size(), 4u);

    player->cancel();
    const size_t before = target->segments.size();
    while (!target->unconsumed.empty())
        target->consumeOldest(); // completions already on their way
    EXPECT_EQ(target->segments.size(), before);

    auto released = StemLoopPlayer::make(target, 44100 * 10, 1.0, 2.0, 1.0, 44100);
    released->start();
    const size_t scheduled = target->segments.size();
    released.reset();
    while (!target->unconsumed.empty())
        target->consumeOldest();
    EXPECT_EQ(target->segments.size(), scheduled);
}

} // namespace
