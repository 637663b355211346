// The stem lanes' rules without a widget: viewport clamps, time and x mappings, the
// loop handle search, the lane drag and its thresholds, zoom, reveal, sideways
// scrolling, follow-playhead paging, and which actions make the stem mix the active
// player first (a recording fake player shows the order of every call).
#include "views/StemLanes.h"
#include "views/StemMixPort.h"
#include "views/StemTrackTexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

// A stem player that only records what is asked of it.
class RecordingMixer : public StemMixPort
{
public:
    double songSeconds = 100;
    bool playing = false;
    bool looping = false;
    std::optional<StemLoopRange> loop;
    double heard = 0;
    QSet<QString> muted, soloed;
    // The mixer's calls and the selectMix callback share this one list, so their relative order
    // can be checked. The setters only log and leave the fields above alone; a test that needs a
    // new state sets it by hand.
    QStringList calls;

    double duration() const override { return songSeconds; }
    bool isPlaying() const override { return playing; }
    bool loopEnabled() const override { return looping; }
    std::optional<StemLoopRange> loopRange() const override { return loop; }
    double position(double) const override { return heard; }
    bool isMuted(const QString& s) const override { return muted.contains(s); }
    bool isSoloed(const QString& s) const override { return soloed.contains(s); }
    float volume(const QString&) const override { return 1; }

    void pause() override { calls << "pause"; }
    void playFromLoop() override { calls << "playFromLoop"; }
    void stop() override { calls << "stop"; }
    void setLoopEnabled(bool on) override { calls << QStringLiteral("setLoopEnabled %1").arg(on); }
    void clearLoop() override { calls << "clearLoop"; }
    void seek(double s) override { calls << QStringLiteral("seek %1").arg(s); }
    void setLoop(double a, double b) override { calls << QStringLiteral("setLoop %1 %2").arg(a).arg(b); }
    void setMuted(const QString& s, bool on) override
    {
        calls << QStringLiteral("setMuted %1 %2").arg(s).arg(on);
    }
    void setSoloed(const QString& s, bool on) override
    {
        calls << QStringLiteral("setSoloed %1 %2").arg(s).arg(on);
    }
    void setVolume(float v, const QString& s) override
    {
        calls << QStringLiteral("setVolume %1 %2").arg(v).arg(s);
    }
};

// The mixer is declared first because the lanes are built from it. The callback captures this, so
// a Lanes object has to stay where it was built.
struct Lanes {
    RecordingMixer mixer;
    StemLanes lanes{mixer, [this] { mixer.calls << "selectMix"; }};
};

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

} // namespace

TEST(StemViewportTest, ClampHoldsZoomThenLeftWithinTheSong)
{
    struct Case {
        double zoom, left, zoomAfter, leftAfter;
    };
    // Zoom is held to 1 … 128 first, then left to 0 … 1 - 1/zoom. Left 0.9 at zoom 4 becomes 1 -
    // 0.25 = 0.75, and zoom 0.5 has to become 1 before the limit for left comes out as 0. A NaN
    // zoom turns into 1 and a NaN left into 0.
    for (const Case c :
         {Case{1, 0.3, 1, 0}, Case{0.5, 0.2, 1, 0}, Case{200, 0.5, 128, 0.5}, Case{4, 0.9, 4, 0.75},
          Case{4, -0.2, 4, 0}, Case{notANumber, 0.5, 1, 0}, Case{2, notANumber, 2, 0}}) {
        StemViewport v(c.zoom, c.left);
        v.clamp();
        EXPECT_DOUBLE_EQ(v.zoom, c.zoomAfter) << c.zoom << " " << c.left;
        EXPECT_DOUBLE_EQ(v.left, c.leftAfter) << c.zoom << " " << c.left;
    }
    EXPECT_EQ(StemViewport(), StemViewport(1, 0));
    EXPECT_DOUBLE_EQ(StemViewport(4, 0).span(), 0.25);
}

TEST(StemLanesTest, TimeAndXMapThroughTheViewport)
{
    Lanes l;
    l.lanes.setViewport(StemViewport(4, 0.5)); // 50 s … 75 s across 1000 points
    EXPECT_DOUBLE_EQ(l.lanes.time(0, 1000), 50);
    EXPECT_DOUBLE_EQ(l.lanes.time(500, 1000), 62.5);
    // Unheld, 5000 points would be 50 + 5 × 25 = 175 s and -5000 points -75 s. Holding both to the
    // song gives a drag outside the lane a usable time.
    EXPECT_DOUBLE_EQ(l.lanes.time(5000, 1000), 100); // held to the song
    EXPECT_DOUBLE_EQ(l.lanes.time(-5000, 1000), 0);
    EXPECT_DOUBLE_EQ(*l.lanes.x(62.5, 1000), 500);
    // One point is 0.025 s here. 75.02 s maps to 1000.8, inside the one-point margin, while 75.1 s
    // maps to 1004 and has no position.
    EXPECT_NEAR(l.lanes.x(75.02, 1000).value_or(-1), 1000.8, 1e-9)
        << "one point past the right edge still counts";
    EXPECT_FALSE(l.lanes.x(75.1, 1000).has_value());
    EXPECT_TRUE(l.lanes.x(50 - 0.025, 1000).has_value()) << "one point past the left edge still counts";
    EXPECT_FALSE(l.lanes.x(49, 1000).has_value());
    EXPECT_FALSE(l.lanes.x(notANumber, 1000).has_value());

    l.mixer.songSeconds = 0;
    EXPECT_DOUBLE_EQ(l.lanes.time(300, 1000), 0);
    EXPECT_FALSE(l.lanes.x(0, 1000).has_value());
}

TEST(StemLanesTest, HandleSearchPrefersTheNearerEdgeAndTheEndOnTies)
{
    Lanes l;
    l.mixer.looping = true;
    l.mixer.loop = StemLoopRange{10, 10.5}; // handles at 100 and 105 on a 1000-point lane
    struct Case {
        double x;
        std::optional<LaneDrag::Kind> kind;
    };
    // A handle can be grabbed from up to 8 points away, inclusive: 92 is 8 points from the start
    // at 100, and 91.9 is just outside. At 102.5 both handles are 2.5 points away and the end
    // wins.
    for (const Case c : {Case{102, LaneDrag::Kind::start}, Case{102.5, LaneDrag::Kind::end},
                         Case{103, LaneDrag::Kind::end}, Case{92, LaneDrag::Kind::start},
                         Case{91.9, std::nullopt}, Case{113, LaneDrag::Kind::end}, Case{113.1, std::nullopt}})
        EXPECT_EQ(l.lanes.nearestHandle(c.x, 1000), c.kind) << c.x;

    // The end off the lane: only the start can be grabbed.
    l.mixer.loop = StemLoopRange{10, 90};
    // A second is now 40 points wide, so the start lies at 400 and the end at 3600, off the lane.
    // 405 is 5 points from the start, 409 is 9 and misses it.
    l.lanes.setViewport(StemViewport(4, 0)); // 0 … 25 s
    EXPECT_EQ(l.lanes.nearestHandle(405, 1000), LaneDrag::Kind::start);
    EXPECT_EQ(l.lanes.nearestHandle(409, 1000), std::nullopt);

    l.mixer.looping = false;
    EXPECT_EQ(l.lanes.nearestHandle(400, 1000), std::nullopt) << "no handles while looping is off";
    EXPECT_EQ(l.lanes.hover(400, 1000), StemLanes::Cursor::arrow);
}

TEST(StemLanesTest, DragKindsAndTheirEnds)
{
    struct Case {
        const char* name;
        bool looping;
        double pressX, releaseX;
        LaneDrag::Kind kind;
        QStringList calls;
    };
    const std::optional<StemLoopRange> loop = StemLoopRange{40, 60};
    // The handles lie at 400 and 600. While looping, a press out of their reach starts a mark; a
    // move of 3 points marks a loop, one of 2 still counts as a click and seeks to the release
    // point. Marking leftwards from 391 to 200 still passes the earlier time first.
    for (const Case& c : {
             Case{
                 "scrub with the loop off", false, 100, 300, LaneDrag::Kind::scrub, {"selectMix", "seek 30"}},
             Case{"a click while looping seeks",
                  true,
                  100,
                  102,
                  LaneDrag::Kind::mark,
                  {"selectMix", "seek 10.2"}},
             Case{"three points mark a loop",
                  true,
                  100,
                  103,
                  LaneDrag::Kind::mark,
                  {"selectMix", "setLoop 10 10.3"}},
             Case{"nine points from a handle marks",
                  true,
                  391,
                  200,
                  LaneDrag::Kind::mark,
                  {"selectMix", "setLoop 20 39.1"}},
             Case{"a press on a handle re-applies the loop",
                  true,
                  400,
                  400,
                  LaneDrag::Kind::start,
                  {"selectMix", "setLoop 40 60"}},
         }) {
        SCOPED_TRACE(c.name);
        Lanes l;
        l.mixer.looping = c.looping;
        l.mixer.loop = loop;
        l.lanes.dragChanged(c.pressX, c.pressX, 1000, false);
        ASSERT_TRUE(l.lanes.drag());
        EXPECT_EQ(l.lanes.drag()->kind, c.kind);
        EXPECT_DOUBLE_EQ(l.lanes.drag()->anchor, c.pressX / 10);
        l.lanes.dragChanged(c.releaseX, c.pressX, 1000, false);
        if (c.kind == LaneDrag::Kind::scrub) {
            EXPECT_EQ(l.lanes.scrubTime(), c.releaseX / 10);
            EXPECT_DOUBLE_EQ(l.lanes.shownTime(), c.releaseX / 10) << "the scrub time is shown";
        }
        EXPECT_TRUE(l.mixer.calls.isEmpty()) << "nothing reaches the player before the end";
        l.lanes.dragEnded(c.releaseX, 1000);
        EXPECT_EQ(l.mixer.calls, c.calls);
        EXPECT_FALSE(l.lanes.drag() || l.lanes.draftLoop() || l.lanes.scrubTime());
    }

    Lanes l;
    // With looping off and no drag begun, the release alone acts as a click: 250 points are 25 s.
    l.lanes.dragEnded(250, 1000);
    EXPECT_EQ(l.mixer.calls, (QStringList{"selectMix", "seek 25"})) << "a release without a change report";
}

TEST(StemLanesTest, EdgeDragsStopShortOfTheOtherEdgeAndMoveFinelyWithAlt)
{
    Lanes l;
    l.mixer.looping = true;
    l.mixer.loop = StemLoopRange{40, 60};
    // The start dragged far past the end stops 0.02 s before it.
    EXPECT_EQ(l.lanes.dragChanged(400, 400, 1000, false), StemLanes::Cursor::resizeLeftRight);
    l.lanes.dragChanged(900, 400, 1000, false);
    EXPECT_DOUBLE_EQ(l.lanes.draftLoop()->lower, 59.98);
    EXPECT_DOUBLE_EQ(l.lanes.draftLoop()->upper, 60);
    l.lanes.dragEnded(900, 1000);

    // The end dragged past the song's end stops at the duration.
    l.lanes.dragChanged(600, 600, 1000, false);
    l.lanes.dragChanged(1400, 600, 1000, false);
    EXPECT_DOUBLE_EQ(l.lanes.draftLoop()->upper, 100);
    l.lanes.dragEnded(1400, 1000);

    // With Alt a 100-point move shifts the edge 1 s instead of 10 s, and letting go
    // of Alt mid-drag changes the speed from there on without a jump.
    l.lanes.dragChanged(600, 600, 1000, false);
    // Alt scales the movement since the previous report to a tenth: 600 to 700 adds 1 s, giving
    // 61, and the next 100 points without Alt add 10 s, giving 71. Working from the whole distance
    // since the press would jump to 80.
    l.lanes.dragChanged(700, 600, 1000, true);
    EXPECT_NEAR(l.lanes.draftLoop()->upper, 61, 1e-9);
    l.lanes.dragChanged(800, 600, 1000, false);
    EXPECT_NEAR(l.lanes.draftLoop()->upper, 71, 1e-9);
    l.lanes.dragEnded(800, 1000);

    // The loop goes away under an edge drag: changes do nothing, the end applies the
    // last draft.
    l.mixer.calls.clear();
    l.lanes.dragChanged(400, 400, 1000, false);
    l.lanes.dragChanged(350, 400, 1000, false);
    // The last report before this moved the start to 350 points, 35 s. The pointer's later
    // position at 100 is ignored by the change and the end alike, so 35 … 60 s is what gets
    // applied.
    l.mixer.loop.reset();
    l.lanes.dragChanged(100, 400, 1000, false);
    EXPECT_DOUBLE_EQ(l.lanes.draftLoop()->lower, 35);
    l.lanes.dragEnded(100, 1000);
    EXPECT_EQ(l.mixer.calls, (QStringList{"selectMix", "setLoop 35 60"}));
}

TEST(StemLanesTest, MarkingRevealsThePointerWhenZoomed)
{
    Lanes l;
    l.mixer.looping = true;
    l.lanes.setViewport(StemViewport(4, 0.25)); // 25 … 50 s
    l.lanes.dragChanged(500, 500, 1000, false);
    l.lanes.dragChanged(1100, 500, 1000, false); // 52.5 s, past the right edge
    // The view moves just far enough to put the pointer's 52.5 s on its right edge: 0.525 less the
    // visible quarter is 0.275.
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.525 - 0.25);
}

TEST(StemLanesTest, ZoomCentresOnTheLoopOrThePlayhead)
{
    Lanes l;
    l.mixer.heard = 80;
    l.lanes.setZoom(200);
    EXPECT_EQ(l.lanes.viewport(), StemViewport(128, 0.8 - 0.5 / 128));
    l.lanes.setZoom(0.5);
    EXPECT_EQ(l.lanes.viewport(), StemViewport(1, 0));
    l.mixer.heard = 95;
    l.lanes.setZoom(4);
    // Centring on 95 s would need a left of 0.825, but at zoom 4 the view cannot start beyond
    // 0.75.
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.75) << "held at the song's end";

    l.mixer.looping = true;
    l.mixer.loop = StemLoopRange{20, 30};
    l.lanes.setZoom(4);
    // With looping on, the loop takes precedence over the playhead at 95 s: its middle, 25 s,
    // gives 0.25 - 0.125.
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.125);
    l.lanes.zoomIn();
    EXPECT_NEAR(l.lanes.viewport().zoom, 4 * std::sqrt(2.0), 1e-12);
    EXPECT_TRUE(l.lanes.handle(AppCommand::zoomFit));
    EXPECT_EQ(l.lanes.viewport(), StemViewport(1, 0));
    EXPECT_FALSE(l.lanes.handle(AppCommand::toggleLoop));

    l.mixer.songSeconds = 0;
    l.lanes.setZoom(8);
    EXPECT_EQ(l.lanes.viewport(), StemViewport(1, 0)) << "nothing to zoom without a song";
    EXPECT_TRUE(l.mixer.calls.isEmpty()) << "zooming never selects the mix";
}

TEST(StemLanesTest, SidewaysScrollPansOnlyWhenZoomedOverTheLanes)
{
    Lanes l;
    l.lanes.laneWidth = 1000;
    l.lanes.pointerInLanes = true;
    EXPECT_FALSE(l.lanes.scroll(-50, 0, true)) << "zoom 1 passes the event on";
    l.lanes.setViewport(StemViewport(4, 0.5));
    EXPECT_FALSE(l.lanes.scroll(10, 20, true)) << "a mostly vertical scroll passes on";
    // 100 points on a 1000-point lane are a tenth of the visible quarter, so 0.025 of the song.
    // The third argument tells points from wheel notches.
    EXPECT_TRUE(l.lanes.scroll(100, 0, true));
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.5 - 0.025) << "positive moves towards the start";
    EXPECT_TRUE(l.lanes.scroll(-1, 0, false));
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.475 + 0.25 * 12 / 1000) << "a notch counts 12 points";
    l.lanes.setViewport(StemViewport(4, 0.75));
    EXPECT_TRUE(l.lanes.scroll(-500, 0, true));
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.75) << "never beyond the song's end";
    l.lanes.pointerInLanes = false;
    EXPECT_FALSE(l.lanes.scroll(100, 0, true));
}

TEST(StemLanesTest, PagingJumpsWhenThePlayheadLeavesTheView)
{
    Lanes l;
    l.mixer.playing = true;
    l.lanes.setViewport(StemViewport(4, 0));
    struct Step {
        double heard, leftAfter;
    };
    // The view stays until the playhead passes 25 s, then puts it 5 % from the left.
    for (const Step s : {Step{10, 0}, Step{25, 0}, Step{25.5, 0.255 - 0.0125}, Step{30, 0.2425},
                         Step{49, 0.2425}, Step{49.6, 0.496 - 0.0125}, Step{5, 0.05 - 0.0125}}) {
        // At 25 s the playhead sits on the right edge and the view stays. At 25.5 s left becomes
        // 0.255 - 0.05 × 0.25 = 0.2425, so the view reaches 49.25 s: 49 stays and 49.6 jumps.
        // Going back to 5 s jumps too, because that lies before the left edge.
        l.mixer.heard = s.heard;
        l.lanes.tick();
        EXPECT_NEAR(l.lanes.viewport().left, s.leftAfter, 1e-12) << s.heard;
    }
    // No jump while a drag runs, nor while paused.
    l.mixer.heard = 90;
    l.lanes.dragChanged(10, 10, 1000, false);
    EXPECT_EQ(l.lanes.page(90), -1);
    l.lanes.dragEnded(10, 1000);
    l.mixer.playing = false;
    EXPECT_EQ(l.lanes.page(90), -1);
    l.mixer.playing = true;
    EXPECT_EQ(l.lanes.page(90), 14);
    // Panned away while playing: the next tick brings the view back to the playhead.
    l.mixer.heard = 20;
    l.lanes.setViewport(StemViewport(4, 0.05));
    l.lanes.tick();
    // Position 1 shows 75 … 100 s, which leaves the playhead at 20 s out of sight although it has
    // not moved since the last tick. Paging therefore has to compare the playhead with the view,
    // not just watch for the playhead changing.
    l.lanes.setViewPosition(1);
    l.lanes.tick();
    EXPECT_NEAR(l.lanes.viewport().left, 0.2 - 0.0125, 1e-12);
}

TEST(StemLanesTest, MixActionsSelectTheMixFirstAndViewActionsNever)
{
    Lanes l;
    l.mixer.muted = {"drums"};
    l.lanes.playPause();
    // The fake does not start playing by itself, so the flag is set here to make the second
    // playPause a pause.
    l.mixer.playing = true;
    l.lanes.playPause();
    l.lanes.stop();
    l.lanes.setLoopEnabled(true);
    l.lanes.toggleMuted("drums");
    l.lanes.toggleSoloed("bass");
    l.lanes.setVolume("vocals", 0.5);
    // A step is 5 s from the heard position, which is 0 here. The seek to -5 is passed on as it
    // is, so holding it to the song is left to the player.
    l.lanes.step(1);
    l.lanes.step(-1);
    EXPECT_EQ(
        l.mixer.calls,
        (QStringList{"selectMix", "playFromLoop", "selectMix", "pause", "selectMix", "stop", "selectMix",
                     "setLoopEnabled 1", "selectMix", "setMuted drums 0", "selectMix", "setSoloed bass 1",
                     "selectMix", "setVolume 0.5 vocals", "selectMix", "seek 5", "selectMix", "seek -5"}));

    l.mixer.calls.clear();
    // Clearing the loop reaches the player without selecting the mix first; the zoom, view and
    // scroll calls after it add nothing to the log.
    l.lanes.clearLoop();
    l.lanes.setZoom(4);
    l.lanes.zoomOut();
    l.lanes.setViewPosition(0.5);
    l.lanes.pointerInLanes = true;
    l.lanes.scroll(30, 0, true);
    l.lanes.resetViewport();
    EXPECT_EQ(l.mixer.calls, QStringList{"clearLoop"});
}

TEST(StemLanesTest, ViewBarPositionAndTexts)
{
    Lanes l;
    EXPECT_DOUBLE_EQ(l.lanes.viewPosition(), 0);
    l.lanes.setViewport(StemViewport(4, 0.375));
    // The position is left divided by the room it has to move, 1 - 1/4: 0.375 / 0.75 is 0.5.
    // Position 1 below therefore means a left of 0.75.
    EXPECT_DOUBLE_EQ(l.lanes.viewPosition(), 0.5);
    EXPECT_EQ(StemTrackTexts::viewing(100, l.lanes.viewport()),
              QStringLiteral("Viewing 0:37.50 \u2013 1:02.50"));
    l.lanes.setViewPosition(1);
    EXPECT_DOUBLE_EQ(l.lanes.viewport().left, 0.75);

    EXPECT_EQ(StemTrackTexts::loopReadout(std::nullopt),
              QStringLiteral("Drag across any track to mark the loop."));
    EXPECT_EQ(StemTrackTexts::loopReadout(StemLoopRange{12.5, 20.25}),
              QStringLiteral("0:12.50 \u2013 0:20.25"));
    for (auto [volume, text] : {std::pair{0.5, "50%"}, {1.0, "100%"}, {0.0, "0%"}, {0.125, "13%"}})
        EXPECT_EQ(StemTrackTexts::percent(volume), QString::fromLatin1(text));
    EXPECT_EQ(StemTrackTexts::exportOriginal("wav"), QStringLiteral("Export Original WAV\u2026"));
    EXPECT_EQ(StemTrackTexts::exportOriginal(""), QStringLiteral("Export Original audio\u2026"));
    // The readout rounds to a whole number, while the value keeps one decimal, so 5.66 gives 6 in
    // one and 5.7 in the other.
    EXPECT_EQ(StemTrackTexts::zoomReadout(5.66), QStringLiteral("6\u00d7"));
    EXPECT_EQ(StemTrackTexts::zoomValue(5.66), QStringLiteral("5.7\u00d7"));
}
