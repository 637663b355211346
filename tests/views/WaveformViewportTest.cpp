// The viewport's change rule, the editor's zoom and show-time moves, and the tip.
#include "views/WaveformViewport.h"
#include "audio/TempoModel.h"
#include "views/WaveformZoom.h"
#include "views/WaveformZoomTip.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace
{

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// The loop end is set to the duration as well, so the loop covers the whole song and a moved
// marker shows up against 0 and 100.
std::unique_ptr<TempoModel> song(double duration)
{
    auto model = std::make_unique<TempoModel>();
    model->setDuration(duration);
    model->setLoopEnd(duration);
    return model;
}

} // namespace

TEST(WaveformViewport, AnnouncesOnlyRealChanges)
{
    WaveformViewport viewport;
    EXPECT_EQ(viewport.zoom(), 1);
    EXPECT_EQ(viewport.scroll(), 0);
    QSignalSpy zooms(&viewport, &WaveformViewport::zoomChanged);
    QSignalSpy scrolls(&viewport, &WaveformViewport::scrollChanged);

    viewport.set(1, 0);
    viewport.setZoom(1);
    EXPECT_EQ(zooms.count() + scrolls.count(), 0);

    viewport.set(4, 0.5);
    EXPECT_EQ(zooms.count(), 1);
    EXPECT_EQ(scrolls.count(), 1);
    // At zoom 4 a quarter of the song is visible, so the left edge can travel over the other 0.75;
    // scroll 0.5 puts it at 0.5 × 0.75 = 0.375.
    EXPECT_DOUBLE_EQ(viewport.left(), 0.375);
    // The same zoom with a new scroll: the two signals are judged apart, so only the scroll count
    // goes up.
    viewport.set(4, 0.25);
    EXPECT_EQ(zooms.count(), 1);
    EXPECT_EQ(scrolls.count(), 2);

    // NaN is never equal, not even to itself, so every NaN write is a change.
    viewport.setScroll(notANumber);
    viewport.setScroll(notANumber);
    EXPECT_EQ(scrolls.count(), 4);
    // The viewport stores what it is given; holding values is its writers' job.
    viewport.setZoom(5000);
    EXPECT_EQ(viewport.zoom(), 5000);
}

TEST(WaveformZoom, ChangeZoomHoldsAndCentres)
{
    struct Case {
        const char* name;
        double zoom, scroll; // before
        double shown;        // seconds of a 100 s song
        double requested;
        double expectedZoom, expectedScroll;
    };
    // Zoom 4 shows 25 s. To centre 62.5 s the left edge goes to 0.625 − 0.125 = 0.5 of the song,
    // and scroll is that over the free 0.75, about 0.667. Where a time is too near an end to be
    // centred, the edge stops at its limit, which is scroll 0 or 1.
    const Case cases[] = {
        {"out below 1", 2, 0.3, 50, 0.3, 1, 0},
        {"out to 1", 2, 0.3, 50, 1, 1, 0},
        {"above the top", 1, 0, 50, 5000, 1024, 0.5},
        {"in at 10 s stops at the start", 1, 0, 10, 2, 2, 0},
        {"in at 50 s centres", 1, 0, 50, 2, 2, 0.5},
        {"in at the very end", 1, 0, 100, 4, 4, 1},
        {"shown time past the end is held", 1, 0, 250, 4, 4, 1},
        {"in at 62.5 s", 1, 0, 62.5, 4, 4, (0.625 - 0.125) / 0.75},
        {"not a number changes nothing", 2, 0.3, 50, notANumber, 2, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = song(100);
        WaveformViewport viewport;
        viewport.set(c.zoom, c.scroll);
        WaveformZoom::changeZoom(viewport, *model, c.shown, c.requested, false);
        EXPECT_DOUBLE_EQ(viewport.zoom(), c.expectedZoom);
        EXPECT_NEAR(viewport.scroll(), c.expectedScroll, 1e-12);
        // Without `step` the markers stay.
        EXPECT_EQ(model->loopStart(), 0);
        EXPECT_EQ(model->loopEnd(), 100);
    }
}

TEST(WaveformZoom, StepMovesTheMarkersOnlyOnARealChange)
{
    auto model = song(100);
    WaveformViewport viewport;
    QSignalSpy zooms(&viewport, &WaveformViewport::zoomChanged);
    // The Fit command at zoom 1 is no change: the markers must not move either.
    model->setLoopStart(20);
    model->setLoopEnd(30);
    WaveformZoom::changeZoom(viewport, *model, 50, 1, true);
    EXPECT_EQ(zooms.count(), 0);
    EXPECT_EQ(model->loopStart(), 20);
    EXPECT_EQ(model->loopEnd(), 30);

    // Zoom 2 shows 50 s; the markers take the middle half of that, 25 s around the shown time:
    // 37.5 to 62.5.
    WaveformZoom::changeZoom(viewport, *model, 50, 2, true);
    EXPECT_EQ(model->loopStart(), 37.5);
    EXPECT_EQ(model->loopEnd(), 62.5);

    // No song: nothing at all.
    auto empty = song(0);
    WaveformViewport untouched;
    WaveformZoom::changeZoom(untouched, *empty, 0, 8, true);
    EXPECT_EQ(untouched.zoom(), 1);
}

TEST(WaveformZoom, ShowTimeScrollsAtTheCurrentZoom)
{
    struct Case {
        double zoom, seconds, expectedScroll;
    };
    // At zoom 4 the left edge runs from 0 to 75 s. Centring 12.5 s needs 0 and centring 87.5 s
    // needs 75, the two limits; 500 and -5 lie beyond and stop there. At zoom 1 nothing is hidden,
    // so scroll is 0.
    const Case cases[] = {{1, 70, 0}, {4, 12.5, 0}, {4, 50, 0.5}, {4, 87.5, 1}, {4, 500, 1}, {4, -5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zoom << " " << c.seconds);
        WaveformViewport viewport;
        // The starting scroll differs from each expected one, so a call that moved nothing would
        // fail.
        viewport.set(c.zoom, 0.3);
        WaveformZoom::showTime(viewport, 100, c.seconds);
        EXPECT_EQ(viewport.zoom(), c.zoom);
        EXPECT_NEAR(viewport.scroll(), c.expectedScroll, 1e-12);
    }
    WaveformViewport viewport;
    viewport.set(4, 0.3);
    // With a duration of 0 there is nowhere to scroll to, so the old value stays.
    WaveformZoom::showTime(viewport, 0, 50);
    EXPECT_EQ(viewport.scroll(), 0.3);
}

TEST(WaveformZoom, ShownTimeFollowsThePreviewThenThePlayhead)
{
    auto model = song(200);
    model->setPlayhead(42);
    EXPECT_EQ(WaveformZoom::shownTime(*model, std::nullopt), 42);
    // The preview is a fraction of the song, 0.25 × 200 s = 50 s, and wins over the playhead at
    // 42.
    EXPECT_EQ(WaveformZoom::shownTime(*model, 0.25), 50);
}

TEST(WaveformZoomTip, TextFollowsTheZoom)
{
    WaveformViewport viewport;
    WaveformZoomTip tip(viewport);
    EXPECT_EQ(tip.text(), "Tip: drag across the waveform to separate just one part.");
    // Anything over 1 counts as zoomed in; there is no dead zone around the whole-song view.
    viewport.setZoom(1.01);
    EXPECT_EQ(tip.text(), "Tip: drag across the top half of the waveform to separate just one part.");
    viewport.setZoom(1);
    EXPECT_EQ(tip.text(), "Tip: drag across the waveform to separate just one part.");
    EXPECT_EQ(tip.textFormat(), Qt::PlainText);
}
