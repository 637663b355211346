// The waveform's pointer rules, driven without a widget: a 100 s song in a panel
// 400 × 250 points (waveform area 230 high, scrub strip below).
#include "views/WaveformGesture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace
{

using Target = WaveformGesture::DragTarget;

// At zoom 1 a point across this panel is 1/400 of the song, or 0.25 s, which is where the expected
// numbers below come from.
const QSizeF panel(400, 250);

// A gesture with every callback recorded.
struct Recorder {
    WaveformGesture gesture;
    // A fraction of the song, whereas playhead below is in seconds. A recorded pan does not move
    // it, so the view stays put for the whole test.
    double left = 0;
    double playhead = 0;
    // Units differ by callback: seeks and marker moves are fractions of the song, pans are scroll
    // positions from 0 to 1, and zooms are factors relative to the current zoom.
    std::vector<double> previews, commits, pans, starts, ends, zooms;
    // Marquee ends are in seconds, unlike the seek and marker values.
    std::vector<std::pair<double, double>> marquees;

    // The callbacks capture this, so a Recorder must stay where it was built; a copy's gesture
    // would still write into the original. Because leftNow and playheadNow read the fields when
    // called, a test may set them after construction.
    explicit Recorder(double zoom = 1, double leftFraction = 0)
    {
        left = leftFraction;
        gesture.duration = 100;
        gesture.start = 0;
        gesture.end = 100;
        gesture.setZoom(zoom);
        gesture.leftNow = [this] { return left; };
        gesture.playheadNow = [this] { return playhead; };
        gesture.previewSeek = [this](double f) { previews.push_back(f); };
        gesture.commitSeek = [this](double f) { commits.push_back(f); };
        gesture.onMarquee = [this](double a, double b) { marquees.emplace_back(a, b); };
        gesture.onPan = [this](double s) { pans.push_back(s); };
        gesture.onStart = [this](double f) { starts.push_back(f); };
        gesture.onEnd = [this](double f) { ends.push_back(f); };
        gesture.onZoom = [this](double z) { zooms.push_back(z); };
    }

    // Used to show that nothing at all was reported, so a newly recorded callback has to be added
    // to this sum as well.
    size_t calls() const
    {
        return previews.size() + commits.size() + pans.size() + starts.size() + ends.size() + zooms.size() +
               marquees.size();
    }

    // Press and release at one point with no drag between, the shortest possible click.
    void click(QPointF at, Qt::KeyboardModifiers modifiers = {})
    {
        gesture.press(at, panel, modifiers);
        gesture.release(at, panel);
    }
};

} // namespace

TEST(WaveformGesture, PressTableRowByRow)
{
    struct Case {
        // The leading number is the rule being tested. Rules are tried in order and the first
        // match wins, which is why rows such as "strip wins over modifiers" combine conditions
        // that two rules could claim.
        const char* row;
        double zoom;
        double start, end; // markers, seconds
        double playhead;   // seconds
        QPointF at;
        Qt::KeyboardModifiers modifiers;
        Target expected;
    };
    // At zoom 1 a second is 4 points wide; at zoom 2 from left 0.25 the view shows
    // 25 s … 75 s, 8 points a second.
    const Case cases[] = {
        {"1 handle in the strip", 1, 0, 100, 50, {200, 240}, {}, Target::seek},
        {"1 handle's 2-point slop", 1, 0, 100, 50, {214.5, 232}, {}, Target::seek},
        {"2 strip beside the handle", 1, 0, 100, 50, {100, 240}, {}, Target::none},
        {"2 strip, playhead out of view", 2, 0, 100, 10, {5, 240}, {}, Target::none},
        {"2 strip wins over modifiers",
         2,
         0,
         100,
         10,
         {100, 240},
         Qt::AltModifier | Qt::ShiftModifier,
         Target::none},
        {"3 Alt while zoomed pans", 2, 40, 60, 0, {100, 10}, Qt::AltModifier, Target::pan},
        {"3 Alt beats Shift", 2, 40, 60, 0, {100, 10}, Qt::AltModifier | Qt::ShiftModifier, Target::pan},
        {"4 Alt unzoomed falls through to the grip", 1, 10, 90, 0, {40, 10}, Qt::AltModifier, Target::start},
        {"4 Alt unzoomed, lower half, marks", 1, 10, 90, 0, {200, 180}, Qt::AltModifier, Target::marquee},
        {"4 Shift on a grip marks", 1, 10, 90, 0, {40, 10}, Qt::ShiftModifier, Target::marquee},
        {"4 Shift in the lower half while zoomed marks",
         2,
         40,
         60,
         0,
         {200, 180},
         Qt::ShiftModifier,
         Target::marquee},
        {"5 start grip", 1, 10, 90, 0, {48, 24}, {}, Target::start},
        {"5 end grip", 1, 10, 90, 0, {355, 0}, {}, Target::end},
        {"5 grip reach is 11 points", 1, 10, 90, 0, {51, 5}, {}, Target::start},
        {"5 beyond reach", 1, 10, 90, 0, {52, 5}, {}, Target::marquee},
        {"5 below the grip band", 1, 10, 90, 0, {40, 25}, {}, Target::marquee},
        {"5 tie takes the start", 1, 40, 45, 0, {170, 10}, {}, Target::start},
        {"5 nearer end", 1, 40, 45, 0, {171, 10}, {}, Target::end},
        {"5 grip held 12 points from the edge", 1, 0, 100, 0, {20, 10}, {}, Target::start},
        {"5 marker out of view has no grip", 2, 10, 60, 0, {5, 10}, {}, Target::marquee},
        {"6 lower half while zoomed", 2, 40, 60, 0, {200, 116}, {}, Target::panOrSeek},
        {"6 waveform's bottom edge is not the lower half", 2, 40, 60, 0, {200, 229.5}, {}, Target::panOrSeek},
        {"7 top half while zoomed", 2, 40, 60, 0, {200, 115}, {}, Target::marquee},
        {"7 lower half unzoomed", 1, 40, 60, 0, {200, 200}, {}, Target::marquee},
    };
    // Grip rows: a start marker at 10 s sits at x = 40, so x = 51 is just within the 11-point
    // reach and 52 is not. Markers at 40 s and 45 s sit at 160 and 180; x = 170 is 10 from both
    // and takes the start, 171 is nearer the end. A marker at 0 s has its grip held at x = 12, so
    // a press at 20 is 8 points away and hits, though it is 20 from the marker itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Recorder r(c.zoom, c.zoom > 1 ? 0.25 : 0);
        r.gesture.start = c.start;
        r.gesture.end = c.end;
        r.playhead = c.playhead;
        // Markers and playhead must be set before the press, because the press picks the target
        // from them.
        r.gesture.press(c.at, panel, c.modifiers);
        // Read while the button is still down; a release sets the target back to none.
        EXPECT_EQ(r.gesture.target(), c.expected);
    }
}

TEST(WaveformGesture, StripBesideTheHandleIgnoresTheWholeGesture)
{
    Recorder r;
    r.playhead = 50;
    r.gesture.press({100, 240}, panel, {});
    r.gesture.drag({300, 240}, panel);
    // Leaving the strip for the waveform does not start a marquee: the target chosen at the press
    // holds until the release.
    r.gesture.drag({300, 100}, panel);
    r.gesture.release({300, 100}, panel);
    EXPECT_EQ(r.calls(), 0u);
}

TEST(WaveformGesture, ScrubKeepsTheHandleUnderThePointer)
{
    Recorder r;
    r.playhead = 50; // x = 200
    // The press lands 5 points right of the handle's centre. The preview is still the playhead's
    // 0.5, not the pointer's 205 / 400 = 0.5125, so grabbing the handle causes no jump.
    r.gesture.press({205, 240}, panel, {});
    ASSERT_EQ(r.previews, std::vector<double>{0.5});
    // Inside the view the playhead keeps its 5-point distance to the pointer.
    r.gesture.drag({105, 240}, panel);
    EXPECT_DOUBLE_EQ(r.previews.back(), 100.0 / 400);
    // Outside it the pointer's own position counts, held to the edge.
    r.gesture.drag({-30, 240}, panel);
    EXPECT_DOUBLE_EQ(r.previews.back(), 0);
    r.gesture.drag({500, 240}, panel);
    EXPECT_DOUBLE_EQ(r.previews.back(), 1);
    // The 5-point offset survives the trip outside the view: 305 - 5 = 300, and 300 / 400 = 0.75.
    // Only the release commits; the moves before it are previews.
    r.gesture.release({305, 240}, panel);
    EXPECT_EQ(r.commits, std::vector<double>{0.75});
    EXPECT_EQ(r.gesture.target(), Target::none);
}

TEST(WaveformGesture, ClickOnTheHandleCommitsThePlayheadWhereItIs)
{
    Recorder r;
    r.playhead = 50;
    // The pointer is 5 points left of the handle's centre, yet the commit is 0.5 rather than 195 /
    // 400 = 0.4875.
    r.click({195, 236});
    EXPECT_EQ(r.commits, std::vector<double>{0.5});
}

TEST(WaveformGesture, ClicksSeekExceptOnGripsAndAltPans)
{
    struct Case {
        const char* name;
        double zoom;
        QPointF at;
        Qt::KeyboardModifiers modifiers;
        // Empty when the click must not seek at all.
        std::optional<double> seek;
    };
    const Case cases[] = {
        {"unzoomed waveform", 1, {100, 150}, {}, 0.25},
        {"zoomed top half", 2, {100, 50}, {}, 0.375},
        {"zoomed lower half", 2, {100, 200}, {}, 0.375},
        {"a grip", 1, {44, 10}, {}, std::nullopt},
        {"Alt while zoomed", 2, {100, 50}, Qt::AltModifier, std::nullopt},
        {"Shift click", 1, {100, 50}, Qt::ShiftModifier, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r(c.zoom, c.zoom > 1 ? 0.25 : 0);
        r.gesture.start = 10;
        r.gesture.end = 90;
        r.gesture.press(c.at, panel, c.modifiers);
        // 2 points of travel is still a click.
        r.gesture.drag(c.at + QPointF(2, 30), panel);
        r.gesture.release(c.at + QPointF(2, 0), panel);
        if (c.seek) {
            ASSERT_EQ(r.commits.size(), 1u);
            // The seek goes to where the button was released: in the first row x = 102 gives
            // 0.255, not the 0.25 of the press.
            EXPECT_DOUBLE_EQ(r.commits[0], r.gesture.geometry(400).fractionAt(c.at.x() + 2));
            // Checks the table's own number against the geometry at the press point: zoomed, 0.25
            // + 100 / 400 / 2 = 0.375.
            EXPECT_DOUBLE_EQ(r.gesture.geometry(400).fractionAt(c.at.x()), *c.seek);
        } else {
            EXPECT_TRUE(r.commits.empty());
        }
        EXPECT_TRUE(r.marquees.empty());
        EXPECT_TRUE(r.pans.empty());
        EXPECT_FALSE(r.gesture.dragged());
    }
}

TEST(WaveformGesture, ThreePointsMakeADragTwoDoNot)
{
    Recorder r;
    r.gesture.press({100, 100}, panel, {});
    r.gesture.drag({102, 100}, panel);
    // 2 points sideways and 80 upwards is still below the threshold, which looks at x alone.
    r.gesture.drag({98, 20}, panel);
    EXPECT_FALSE(r.gesture.dragged());
    EXPECT_TRUE(r.marquees.empty());
    r.gesture.drag({103, 100}, panel);
    EXPECT_TRUE(r.gesture.dragged());
    ASSERT_EQ(r.marquees.size(), 1u);
    // Once dragged, coming back does not make it a click again.
    r.gesture.release({100.5, 100}, panel);
    EXPECT_TRUE(r.commits.empty());
    // The release reports the marquee once more with its final position, hence the second entry.
    EXPECT_EQ(r.marquees.size(), 2u);
}

TEST(WaveformGesture, ReleaseThreePointsAwayWithoutADragStillMarks)
{
    Recorder r;
    r.gesture.press({100, 100}, panel, {});
    // The release applies the same 3-point threshold itself, for when no move arrived in between.
    // At 4 points a second, x = 97 is 24.25 s and the anchor at x = 100 is 25 s.
    r.gesture.release({97, 100}, panel);
    ASSERT_EQ(r.marquees.size(), 1u);
    EXPECT_DOUBLE_EQ(r.marquees[0].first, 24.25);
    EXPECT_DOUBLE_EQ(r.marquees[0].second, 25);
    EXPECT_TRUE(r.commits.empty());
}

TEST(WaveformGesture, MarqueeReportsEarlierFirstAndStopsAtTheVisibleEdge)
{
    Recorder r(2, 0.25); // 25 s … 75 s
    r.gesture.press({200, 50}, panel, {});
    r.gesture.drag({100, 50}, panel);
    ASSERT_EQ(r.marquees.size(), 1u);
    EXPECT_DOUBLE_EQ(r.marquees[0].first, 37.5);
    EXPECT_DOUBLE_EQ(r.marquees[0].second, 50);
    // The view shows 8 points a second from 25 s, so the anchor at x = 200 is 50 s. The pointer is
    // far outside the panel, and the marquee stops at the visible end, 75 s, not at the song's
    // end.
    r.gesture.drag({900, 50}, panel);
    EXPECT_DOUBLE_EQ(r.marquees.back().first, 50);
    EXPECT_DOUBLE_EQ(r.marquees.back().second, 75);
}

TEST(WaveformGesture, MarkersFollowFromTheFirstPoint)
{
    struct Case {
        const char* name;
        double zoom;
        QPointF press;
        double dx;
        bool start;
        double expected;
    };
    const Case cases[] = {
        {"start, 1 point", 1, {40, 10}, 1, true, 0.1 + 1.0 / 400},
        {"end, 1 point", 1, {360, 10}, -1, false, 0.9 - 1.0 / 400},
        {"zoomed: a point is half as much song", 2, {120, 10}, 4, true, 0.4 + 4.0 / 400 / 2},
        {"held at the song's start", 1, {40, 10}, -300, true, 0},
        {"held at the song's end", 1, {360, 10}, 300, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r(c.zoom, c.zoom > 1 ? 0.25 : 0);
        // These values put the markers under the press points: 10 s and 90 s are x = 40 and 360
        // unzoomed, and 40 s is (40 - 25) * 8 = 120 when zoomed.
        r.gesture.start = c.zoom > 1 ? 40 : 10;
        r.gesture.end = c.zoom > 1 ? 60 : 90;
        r.gesture.press(c.press, panel, {});
        // The marker is remembered at the press: a host refresh in between must not
        // make the drag accumulate.
        r.gesture.start = 33;
        r.gesture.end = 66;
        // Markers have no 3-point threshold, so a single point already moves them: 0.1 + 1 / 400 =
        // 0.1025. Had the drag used the refreshed 33 s, the result would be 0.3325.
        r.gesture.drag(c.press + QPointF(c.dx, 0), panel);
        const std::vector<double>& moved = c.start ? r.starts : r.ends;
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_NEAR(moved[0], c.expected, 1e-12);
        EXPECT_TRUE((c.start ? r.ends : r.starts).empty());
        // Even a move of 1 point, which elsewhere would count as a click, must not seek when it
        // began on a grip.
        r.gesture.release(c.press + QPointF(c.dx, 0), panel);
        EXPECT_TRUE(r.commits.empty());
    }
}

TEST(WaveformGesture, PanDragShowsEarlierMusicToTheRight)
{
    struct Case {
        const char* name;
        QPointF press;
        Qt::KeyboardModifiers modifiers;
        double dx;
        double expected;
    };
    // Zoom 2 from left 0.25: scroll 0.5; a point is 1/800 of the song, scroll per
    // point 1/400.
    const Case cases[] = {
        {"lower half right", {200, 200}, {}, 40, 0.5 - 40.0 / 400},
        {"Alt, top half left", {200, 50}, Qt::AltModifier, -40, 0.5 + 40.0 / 400},
        {"held at the start", {200, 200}, {}, 600, 0},
        {"held at the end", {200, 200}, {}, -600, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r(2, 0.25);
        r.gesture.press(c.press, panel, c.modifiers);
        // 2 points are below the drag threshold, so the view must not move yet.
        r.gesture.drag(c.press + QPointF(2, 0), panel);
        EXPECT_TRUE(r.pans.empty());
        // Once the threshold is passed, the pan covers the full distance from the press, not just
        // the part beyond it: 40 points right gives 0.5 - 40 / 400 = 0.4.
        r.gesture.drag(c.press + QPointF(c.dx, 0), panel);
        ASSERT_EQ(r.pans.size(), 1u);
        EXPECT_NEAR(r.pans[0], c.expected, 1e-12);
        r.gesture.release(c.press + QPointF(c.dx, 0), panel);
        EXPECT_TRUE(r.commits.empty());
        EXPECT_TRUE(r.marquees.empty());
    }
}

TEST(WaveformGesture, NothingWithoutASongOrWidth)
{
    struct Case {
        const char* name;
        double duration;
        QSizeF size;
    };
    const Case cases[] = {{"no song", 0, panel}, {"no width", 100, QSizeF(0, 250)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.gesture.duration = c.duration;
        // The first press is in the strip where the handle would be with the playhead at 0, the
        // second in the waveform, so both the scrub and the marquee paths are covered.
        r.gesture.press({0, 240}, c.size, {});
        r.gesture.release({0, 240}, c.size);
        r.gesture.press({100, 100}, c.size, {});
        r.gesture.drag({200, 100}, c.size);
        r.gesture.release({200, 100}, c.size);
        EXPECT_EQ(r.calls(), 0u);
        EXPECT_EQ(r.gesture.target(), Target::none);
    }
    Recorder r;
    r.gesture.duration = 0;
    r.gesture.magnify(0.5);
    // False means the event was not taken, even though Ctrl would normally make it a zoom.
    EXPECT_FALSE(r.gesture.wheel({0, 3, false}, Qt::ControlModifier, panel));
    EXPECT_EQ(r.calls(), 0u);
}

TEST(WaveformGesture, WheelZoomsAndPans)
{
    struct Case {
        const char* name;
        double zoom;
        // Horizontal movement, vertical movement, and whether these are trackpad points (true) or
        // wheel notches (false). A notch zooms ten times as far as a point, exp(0.1) against
        // exp(0.01).
        WaveformGesture::Wheel delta;
        Qt::KeyboardModifiers modifiers;
        // Separate from whether anything was reported: Ctrl with purely horizontal movement is
        // taken but triggers no callback.
        bool handled;
        // Empty means the callback must not run. The notched pan works out as 12 / 800 = 0.015 of
        // the song later, so left becomes 0.265 and the scroll 0.265 / 0.5 = 0.53.
        std::optional<double> zoomFactor, pan;
    };
    const Case cases[] = {
        {"a notch with Ctrl", 1, {0, 1, false}, Qt::ControlModifier, true, std::exp(0.1), {}},
        {"a notch with Meta", 1, {0, -1, false}, Qt::MetaModifier, true, std::exp(-0.1), {}},
        {"a trackpad point with Ctrl", 1, {0, 1, true}, Qt::ControlModifier, true, std::exp(0.01), {}},
        {"Ctrl without vertical movement", 1, {5, 0, true}, Qt::ControlModifier, true, {}, {}},
        {"vertical scrolling goes on to the page", 2, {0, 3, true}, {}, false, {}, {}},
        {"horizontal unzoomed goes on to the page", 1, {30, 0, true}, {}, false, {}, {}},
        {"tie goes on to the page", 2, {3, 3, true}, {}, false, {}, {}},
        // Zoom 2 from left 0.25: 40 points left is 40/400/2 = 0.05 of the song
        // earlier; scroll = left / 0.5.
        {"trackpad pan", 2, {40, 1, true}, {}, true, {}, 0.4},
        {"notched pan, 12 points a line", 2, {-1, 0, false}, {}, true, {}, (0.25 + 12.0 / 800) / 0.5},
        {"pan held at the start", 2, {4000, 0, true}, {}, true, {}, 0},
        {"pan held at the end", 2, {-4000, 0, true}, {}, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r(c.zoom, c.zoom > 1 ? 0.25 : 0);
        EXPECT_EQ(r.gesture.wheel(c.delta, c.modifiers, panel), c.handled);
        // Checking both counts for every row also proves that a zoom never pans and a pan never
        // zooms.
        ASSERT_EQ(r.zooms.size(), c.zoomFactor ? 1u : 0u);
        if (c.zoomFactor) {
            EXPECT_NEAR(r.zooms[0], *c.zoomFactor, 1e-12);
        }
        ASSERT_EQ(r.pans.size(), c.pan ? 1u : 0u);
        if (c.pan) {
            EXPECT_NEAR(r.pans[0], *c.pan, 1e-12);
        }
    }
}

TEST(WaveformGesture, PinchFactorsAreHeldToHalfAndDouble)
{
    Recorder r;
    // The factor is 1 + magnification, then limited: 3.0 gives 4, held to 2, and -0.7 gives 0.3,
    // held to 0.5. Zero is still reported, as a factor of 1.
    for (double magnification : {0.8, 3.0, -0.7, 0.0})
        r.gesture.magnify(magnification);
    ASSERT_EQ(r.zooms.size(), 4u);
    EXPECT_DOUBLE_EQ(r.zooms[0], 1.8);
    EXPECT_DOUBLE_EQ(r.zooms[1], 2);
    EXPECT_DOUBLE_EQ(r.zooms[2], 0.5);
    EXPECT_DOUBLE_EQ(r.zooms[3], 1);
}

TEST(WaveformGesture, CursorsFollowThePressTable)
{
    using Cursor = WaveformGesture::Cursor;
    Recorder r;
    EXPECT_EQ(r.gesture.cursorAt({10, 10}, panel), Cursor::crosshair);
    EXPECT_EQ(r.gesture.cursorAt({10, 200}, panel), Cursor::crosshair);
    // With the playhead at 0 the handle covers x from 0 to 26, so the arrow shows over the handle
    // too.
    EXPECT_EQ(r.gesture.cursorAt({10, 240}, panel), Cursor::arrow);
    // Crossing 1 changes the regions; moving about above 1 does not.
    EXPECT_TRUE(r.gesture.setZoom(1.5));
    // setZoom returns whether the regions changed, not whether the zoom did: 1.5 to 2 stays above
    // 1.
    EXPECT_FALSE(r.gesture.setZoom(2));
    EXPECT_EQ(r.gesture.cursorAt({10, 10}, panel), Cursor::crosshair);
    EXPECT_EQ(r.gesture.cursorAt({10, 115}, panel), Cursor::openHand);
    EXPECT_EQ(r.gesture.cursorAt({10, 229}, panel), Cursor::openHand);
    EXPECT_EQ(r.gesture.cursorAt({10, 230}, panel), Cursor::arrow);
    EXPECT_TRUE(r.gesture.setZoom(1));
    EXPECT_FALSE(r.gesture.setZoom(1));
}

TEST(WaveformGeometry, ScrubHandleSizeAndPlace)
{
    struct Case {
        double width, playhead;
        // Normally 26 wide and centred on the playhead: 200 - 13 = 187. At the ends it is held
        // inside the view, at 0 and 400 - 26 = 374, and a 20-point view narrows it to 20. In
        // height, 14 points centred in the 20-point strip begin at 230 + 3 = 233. A playhead
        // outside the view, however slightly, has no handle.
        std::optional<QRectF> expected;
    };
    const Case cases[] = {
        {400, 50, QRectF(187, 233, 26, 14)},  {400, 0, QRectF(0, 233, 26, 14)},
        {400, 100, QRectF(374, 233, 26, 14)}, {20, 50, QRectF(0, 233, 20, 14)},
        {400, 100.01, std::nullopt},          {400, -0.01, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.playhead);
        // The braces give duration, zoom, left fraction and width, in that order.
        const WaveformGeometry g{100, 1, 0, c.width};
        EXPECT_EQ(g.scrubHandle(c.playhead, 250), c.expected);
    }
}

TEST(WaveformGeometry, FractionsAreHeldToTheVisibleSong)
{
    // Zoom 4 shows a quarter of the song, from 0.5 to 0.75, so x = 200 is 0.5 + 200 / 400 / 4 =
    // 0.625.
    const WaveformGeometry zoomed{100, 4, 0.5, 400};
    EXPECT_DOUBLE_EQ(zoomed.fractionAt(0), 0.5);
    EXPECT_DOUBLE_EQ(zoomed.fractionAt(200), 0.625);
    EXPECT_DOUBLE_EQ(zoomed.fractionAt(-50), 0.5);
    EXPECT_DOUBLE_EQ(zoomed.fractionAt(1e9), 0.75);
    // Here the view would run on to 1.9, so the song's end is the limit instead of the right edge.
    const WaveformGeometry wide{100, 1, 0.9, 400};
    EXPECT_DOUBLE_EQ(wide.fractionAt(400), 1);
    // Zero width must give a plain 0 instead of the NaN that 0 / 0 would produce.
    EXPECT_DOUBLE_EQ((WaveformGeometry{100, 1, 0, 0}.fractionAt(0)), 0);
}
