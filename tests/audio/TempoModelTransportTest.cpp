// Playhead and loop-marker rules on a stopped player (a 200 s song).
#include "audio/TempoModel.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

std::unique_ptr<TempoModel> song(double duration = 200)
{
    // The duration and the loop end are set separately, so a new model starts with markers at 0
    // and 200, the "whole song" state that later checks compare against. Setting them this way
    // does not count as the user placing a marker.
    auto model = std::make_unique<TempoModel>();
    model->setDuration(duration);
    model->setLoopEnd(duration);
    return model;
}

struct Markers {
    double start, end;
};

// The tolerance absorbs rounding in markers that are computed, such as 30 - 0.1. A failure is
// reported at these two lines, so the loops that call this add a SCOPED_TRACE to tell which case
// broke.
void expectMarkers(const TempoModel& m, Markers expected)
{
    EXPECT_NEAR(m.loopStart(), expected.start, 1e-9);
    EXPECT_NEAR(m.loopEnd(), expected.end, 1e-9);
}

} // namespace

TEST(TempoModelTransport, ZoomPlacesMarkersAroundTheCentre)
{
    struct Case {
        double centre, zoom;
        Markers expected;
    };
    // The markers span half of what the zoom shows, centred on the view. At zoom 4 the view holds
    // 200 / 4 = 50 s, so the markers lie 12.5 s either side: 60 gives 47.5 and 72.5. A side that
    // leaves the song is cut off without shifting the other, so centre 5 gives 0 and 17.5. At zoom
    // 1 or less the markers take in the whole song instead of half of it.
    const Case cases[] = {
        {60, 4, {47.5, 72.5}},
        {5, 4, {0, 17.5}},
        {195, 4, {182.5, 200}},
        {60, 1, {0, 200}},
        {60, 0.5, {0, 200}},
        {100, 2, {75, 125}},
        // Non-finite input from a view leaves the markers alone.
        {notANumber, 4, {30, 40}},
        {60, notANumber, {30, 40}},
        {infinity, 4, {30, 40}},
        {60, infinity, {30, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.centre << " x" << c.zoom);
        auto m = song();
        // Starting from 30 and 40, which no valid case produces, makes an ignored request
        // distinguishable from one that reset the markers.
        m->setLoopStart(30);
        m->setLoopEnd(40);
        m->placeZoomLocators(c.centre, c.zoom);
        expectMarkers(*m, c.expected);
        EXPECT_FALSE(m->locatorsSetByUser());
    }
}

TEST(TempoModelTransport, ZoomLeavesUserMarkersAndARunningLoopAlone)
{
    auto m = song();
    // The fraction is of the song's length, so 0.1 puts the start at 20 s. It also marks the
    // locators as the user's, which is what makes the following zoom a no-op.
    m->setLocator(true, 0.1);
    m->placeZoomLocators(60, 4);
    expectMarkers(*m, {20, 200});

    // Clearing gives up the user's claim on the markers, so the same zoom that was refused above
    // now takes effect.
    m->clearLoop();
    m->placeZoomLocators(60, 4);
    expectMarkers(*m, {47.5, 72.5});

    auto looping = song();
    looping->setLoopEnabled(true);
    looping->placeZoomLocators(60, 4);
    expectMarkers(*looping, {0, 200});

    // With no duration there is nothing to place markers in, and both stay at 0.
    auto empty = song(0);
    empty->placeZoomLocators(60, 4);
    expectMarkers(*empty, {0, 0});
}

TEST(TempoModelTransport, DraggedMarkersKeepTheirGap)
{
    struct Case {
        const char* name;
        Markers before;
        bool start;
        double fraction;
        Markers expected;
    };
    // The dragged marker stops 0.1 s short of the other, which never moves. Dragging the start to
    // 0.5 asks for 100 s and gets 30 - 0.1 = 29.9. The song's bounds win over the gap: with the
    // start at 199.95 the end would need 200.05, so it stays at 200, and with the end at 0.05 the
    // start stays at 0.
    const Case cases[] = {
        {"start past end", {10, 30}, true, 0.5, {29.9, 30}},
        {"end below start", {10, 30}, false, 0.01, {10, 10.1}},
        {"end cannot leave the song", {199.95, 200}, false, 0.5, {199.95, 200}},
        {"start near the beginning", {0, 0.05}, true, 0.5, {0, 0.05}},
        {"start inside", {10, 30}, true, 0.1, {20, 30}},
        {"NaN goes to the start", {10, 30}, true, notANumber, {0, 30}},
        {"negative goes to the start", {10, 30}, true, -1, {0, 30}},
        {"beyond the end goes to the end", {10, 30}, false, 3, {10, 200}},
        {"infinity goes to the end", {10, 30}, false, infinity, {10, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = song();
        m->setLoopStart(c.before.start);
        m->setLoopEnd(c.before.end);
        m->setLocator(c.start, c.fraction);
        expectMarkers(*m, c.expected);
        EXPECT_TRUE(m->locatorsSetByUser());
        // Dragging a marker claims the locators for the user but does not switch the loop on.
        EXPECT_FALSE(m->loopEnabled());
    }
    auto empty = song(0);
    empty->setLocator(true, 0.5);
    EXPECT_FALSE(empty->locatorsSetByUser());
}

TEST(TempoModelTransport, PassageMustFitTheSong)
{
    struct Case {
        double from, to;
        bool accepted;
    };
    // A passage needs a finite start of at least 0, an end after the start and an end no later
    // than 200. The full song, 0 to 200, is still accepted here, although selectedPassage does not
    // report it as a selection.
    for (const Case c :
         {Case{5, 5, false}, Case{-1, 10, false}, Case{10, 200.5, false}, Case{notANumber, 10, false},
          Case{10, notANumber, false}, Case{20, 10, false}, Case{0, 200, true}, Case{5, 30, true}}) {
        SCOPED_TRACE(testing::Message() << c.from << "…" << c.to);
        auto m = song();
        // A playhead away from every start in the table shows whether the passage moved it:
        // accepted ones take it to their start, refused ones leave it at 100.
        m->setPlayhead(100);
        m->setPassage(c.from, c.to);
        EXPECT_EQ(m->selectPassage(), c.accepted);
        EXPECT_EQ(m->loopEnabled(), c.accepted);
        EXPECT_EQ(m->locatorsSetByUser(), c.accepted);
        if (c.accepted) {
            expectMarkers(*m, {c.from, c.to});
            EXPECT_EQ(m->playhead(), c.from);
        } else {
            expectMarkers(*m, {0, 200});
            EXPECT_EQ(m->playhead(), 100);
        }
    }
}

TEST(TempoModelTransport, SeekClampsAndLeavesTheLoopWhenOutside)
{
    struct Case {
        double fraction;
        double playhead;
        bool loopStays;
    };
    // Loop 50…100 s, switched on, playhead at 60 s before each seek.
    const Case cases[] = {
        {0.3, 60, true},   {0.25, 50, true}, {0.5, 100, false},      {0.1, 20, false},
        {1.5, 200, false}, {-0.5, 0, false}, {notANumber, 60, true}, {infinity, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        auto m = song();
        m->setPassage(50, 100);
        m->setPlayhead(60);
        m->seek(c.fraction);
        EXPECT_EQ(m->playhead(), c.playhead);
        EXPECT_EQ(m->loopEnabled(), c.loopStays);
        // Leaving the loop only switches it off; the markers stay where they were.
        expectMarkers(*m, {50, 100});
    }
}

TEST(TempoModelTransport, LoopSwitchAndClear)
{
    auto m = song();
    m->placeZoomLocators(60, 4);
    m->toggleLoop();
    EXPECT_TRUE(m->loopEnabled());
    EXPECT_TRUE(m->locatorsSetByUser()); // the zoom's markers became the user's
    m->toggleLoop();
    EXPECT_FALSE(m->loopEnabled());
    EXPECT_TRUE(m->locatorsSetByUser());

    m->setPassage(10, 20);
    m->setPlayhead(15);
    m->clearLoop();
    EXPECT_FALSE(m->loopEnabled());
    // Clearing also forgets the passage, so there is nothing left to select again.
    EXPECT_FALSE(m->selectPassage());
    EXPECT_FALSE(m->locatorsSetByUser());
    expectMarkers(*m, {0, 200});
    EXPECT_EQ(m->playhead(), 15);

    // Without a song, playFromLoop only parks the playhead at the loop start.
    m->setPassage(30, 40);
    m->setPlayhead(100);
    m->playFromLoop();
    EXPECT_EQ(m->playhead(), 30);
    EXPECT_FALSE(m->playing());
}

TEST(TempoModelTransport, SelectedPassage)
{
    struct Case {
        Markers markers;
        bool loopOn;
        std::optional<std::pair<double, double>> expected;
    };
    // Markers around the whole song are no selection, even with the loop on, while a shorter span
    // counts whether the loop is on or off. The setters let reversed and out-of-range markers
    // through, so selectedPassage has to reject them itself.
    const Case cases[] = {
        {{0, 200}, false, std::nullopt},
        {{0, 200}, true, std::nullopt},
        {{0, 30}, false, std::pair{0.0, 30.0}},
        {{0, 30}, true, std::pair{0.0, 30.0}},
        {{150, 200}, false, std::pair{150.0, 200.0}},
        {{30, 30}, true, std::nullopt},
        {{40, 30}, true, std::nullopt},
        {{-1, 30}, true, std::nullopt},
        {{10, 201}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.markers.start << "…" << c.markers.end);
        auto m = song();
        m->setLoopStart(c.markers.start);
        m->setLoopEnd(c.markers.end);
        m->setLoopEnabled(c.loopOn);
        EXPECT_EQ(m->selectedPassage(), c.expected);
    }
}

TEST(TempoModelTransport, TuningToTheReference)
{
    struct Case {
        std::optional<double> offset;
        double fineCents;
        bool tuned;
    };
    // Tuning cancels the offset, so 12 gives -12. Offsets reach 50 cents either way, with -50
    // still accepted; 60, a missing offset and NaN leave the earlier 5 cents in place.
    for (const Case c : {Case{12, -12, true}, Case{-50, 50, true}, Case{60, 5, false},
                         Case{std::nullopt, 5, false}, Case{notANumber, 5, false}}) {
        SCOPED_TRACE(c.offset.value_or(-999));
        TempoModel m;
        m.setFineCents(5);
        m.setKeyEstimate(SongKeyEstimate(SongKey(0, false), false, false, ReferenceTuning(c.offset)));
        m.tuneTo440();
        EXPECT_EQ(m.fineCents(), c.fineCents);
        EXPECT_EQ(m.tunedToReference(), c.tuned);
    }

    TempoModel m;
    m.tuneTo440(); // no estimate at all
    EXPECT_EQ(m.fineCents(), 0);

    m.setKeyEstimate(SongKeyEstimate(SongKey(0, false), false, false, ReferenceTuning(20.0)));
    m.tuneTo440();
    ASSERT_TRUE(m.tunedToReference());
    // The flag follows who wrote the value, not the value itself: -20 is what tuneTo440 had just
    // set.
    m.setFineCents(-20); // the same value, written by the user: no longer the reference
    EXPECT_FALSE(m.tunedToReference());

    m.setSemitones(3);
    m.tuneTo440();
    m.resetTuning();
    EXPECT_EQ(m.semitones(), 0);
    EXPECT_EQ(m.fineCents(), 0);
    EXPECT_FALSE(m.tunedToReference());
}

TEST(TempoModelTransport, PropertiesNotifyOnlyOnRealChange)
{
    TempoModel m;
    QSignalSpy loopStart(&m, &TempoModel::loopStartChanged);
    QSignalSpy volume(&m, &TempoModel::volumeChanged);
    QSignalSpy fine(&m, &TempoModel::fineCentsChanged);
    m.setLoopStart(3);
    m.setLoopStart(3);
    m.setVolume(0.8); // the initial value
    m.setVolume(0.5);
    // NaN is unequal to itself, so a plain comparison would notify on both calls; only the first
    // may.
    m.setFineCents(notANumber);
    m.setFineCents(notANumber);
    EXPECT_EQ(loopStart.count(), 1);
    EXPECT_EQ(volume.count(), 1);
    EXPECT_EQ(fine.count(), 1);
    EXPECT_FLOAT_EQ(TempoModel().pitchCents(), 0);
    m.setSemitones(-2);
    m.setFineCents(15);
    // A semitone is 100 cents: -2 * 100 + 15 = -185.
    EXPECT_FLOAT_EQ(m.pitchCents(), -185);
}
