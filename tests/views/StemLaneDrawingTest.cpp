// What a stem lane draws: the envelope's bars per device pixel, the loop overlay's
// geometry at the lane's ends, the playhead, the cached picture, and the grabbed
// lane (<build>/screenshots/stem-lane-*.png).
#include "support/WidgetShots.h"
#include "views/StemLane.h"
#include "views/StemLanes.h"
#include "views/StemMixPort.h"
#include "views/Theme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

std::shared_ptr<const std::vector<float>> flatPeaks(size_t n, float value)
{
    return std::make_shared<const std::vector<float>>(n, value);
}

} // namespace

TEST(StemLaneDrawingTest, EnvelopeDrawsOneBarPerDevicePixelUntilTheStemEnds)
{
    StemEnvelope envelope{flatPeaks(6000, 1), 60, 120, StemViewport(), Qt::green};
    EXPECT_EQ(StemEnvelope::columns(500, 2), 1000);
    EXPECT_EQ(StemEnvelope::columns(500, 1), 500);
    // A 60 s stem in a 120 s song fills the left half of the lane.
    EXPECT_EQ(envelope.halfHeights(500, 56, 2).size(), 500u);
    EXPECT_EQ(envelope.halfHeights(500, 56, 1).size(), 250u);
    EXPECT_FLOAT_EQ(envelope.halfHeights(500, 56, 2).front(), 26) << "full scale stops 2 points short";

    // Silence still draws half a device pixel each side of the centre.
    envelope.peaks = flatPeaks(6000, 0);
    EXPECT_FLOAT_EQ(envelope.halfHeights(500, 56, 2).front(), 0.25);
    EXPECT_FLOAT_EQ(envelope.halfHeights(500, 56, 1).front(), 0.5);

    // Zoomed to the second half of the song, the stem has ended before the left edge.
    envelope.viewport = StemViewport(2, 0.5);
    EXPECT_TRUE(envelope.halfHeights(500, 56, 2).empty());
    envelope.viewport = StemViewport(4, 0.125); // 15 … 45 s: every bar drawn
    EXPECT_EQ(envelope.halfHeights(500, 56, 2).size(), 1000u);

    // Each bar shows the loudest peak of its own columns only.
    std::vector<float> spike(6000, 0.1f);
    spike[3000] = 1; // at 30 s
    envelope.peaks = std::make_shared<const std::vector<float>>(spike);
    const auto halves = envelope.halfHeights(500, 56, 1); // 30 s spans 500 points: 16.7 peaks a bar
    const auto loud = std::count_if(halves.begin(), halves.end(), [](float h) { return h > 20; });
    EXPECT_EQ(loud, 1);

    envelope.stemSeconds = 0;
    EXPECT_TRUE(envelope.halfHeights(500, 56, 2).empty());
}

TEST(StemLaneDrawingTest, LoopOverlayAtTheLanesEnds)
{
    using StemLanePainter::loopOverlay;
    const StemViewport whole;
    EXPECT_FALSE(loopOverlay(false, StemLoopRange{10, 20}, 100, whole, 500)) << "looping off";
    EXPECT_FALSE(loopOverlay(true, std::nullopt, 100, whole, 500));
    EXPECT_FALSE(loopOverlay(true, StemLoopRange{10, 20}, 0, whole, 500));

    // An end 3 points from the right end of a 500-point lane.
    auto overlay = loopOverlay(true, StemLoopRange{10, 99.4}, 100, whole, 500);
    ASSERT_TRUE(overlay && overlay->end);
    EXPECT_DOUBLE_EQ(overlay->end->line, 496);
    EXPECT_DOUBLE_EQ(overlay->end->handle, 489);
    EXPECT_DOUBLE_EQ(overlay->x1, 50);

    // A start more than a point left of the lane: region from 0, no start edge.
    overlay = loopOverlay(true, StemLoopRange{10, 40}, 100, StemViewport(4, 0.2), 500);
    ASSERT_TRUE(overlay);
    EXPECT_DOUBLE_EQ(overlay->x1, 0);
    EXPECT_FALSE(overlay->start);
    EXPECT_DOUBLE_EQ(overlay->x2, 400);

    // An edge exactly at the left end draws its line and handle at 0.
    overlay = loopOverlay(true, StemLoopRange{0, 40}, 100, whole, 500);
    EXPECT_DOUBLE_EQ(overlay->start->line, 0);
    EXPECT_DOUBLE_EQ(overlay->start->handle, 0);

    EXPECT_DOUBLE_EQ(StemLanePainter::playheadLeft(0, 500), 0);
    EXPECT_DOUBLE_EQ(StemLanePainter::playheadLeft(250, 500), 249);
    EXPECT_DOUBLE_EQ(StemLanePainter::playheadLeft(500.5, 500), 498);
    EXPECT_EQ(StemLanePainter::laneHeight(4), 56);
    EXPECT_EQ(StemLanePainter::laneHeight(6), 44);
}

namespace
{

class StillMixer : public StemMixPort
{
public:
    double heard = 30;
    bool looping = true;
    double duration() const override { return 120; }
    bool isPlaying() const override { return false; }
    bool loopEnabled() const override { return looping; }
    std::optional<StemLoopRange> loopRange() const override { return StemLoopRange{20, 50}; }
    double position(double) const override { return heard; }
    bool isMuted(const QString&) const override { return false; }
    bool isSoloed(const QString&) const override { return false; }
    float volume(const QString&) const override { return 1; }
    void pause() override {}
    void playFromLoop() override {}
    void stop() override {}
    void setLoopEnabled(bool) override {}
    void clearLoop() override {}
    void seek(double) override {}
    void setLoop(double, double) override {}
    void setMuted(const QString&, bool) override {}
    void setSoloed(const QString&, bool) override {}
    void setVolume(float, const QString&) override {}
};

} // namespace

TEST(StemLaneDrawingTest, LanePaintsItsLayersAndRebuildsThePictureOnlyWhenItsInputsChange)
{
    StillMixer mixer;
    StemLanes lanes(mixer, {});
    StemLane lane(lanes, mixer, QStringLiteral("vocals"));
    lane.setLook(QStringLiteral("Vocals"), QColor(255, 90, 120), 4);
    std::vector<float> peaks(4096);
    for (size_t i = 0; i < peaks.size(); ++i)
        peaks[i] = float(0.2 + 0.7 * std::abs(std::sin(double(i) / 40)));
    lane.setOverview(std::make_shared<const std::vector<float>>(peaks), 120);
    lane.resize(500, 56);
    lane.refreshScene();

    const QImage shot = WidgetShots::grab(lane, QStringLiteral("stem-lane-loop"));
    const int rebuilt = lane.pictureRebuilds();
    EXPECT_EQ(lane.accessibleName(), QStringLiteral("Vocals waveform, song position"));
    // The playhead at 30 s is white; the loop region from 20 to 50 s is tinted; the
    // start edge is green.
    EXPECT_TRUE(WidgetShots::near(WidgetShots::at(shot, 125, 40), Qt::white, 8));
    const QColor startLine = WidgetShots::at(shot, 500.0 * 20 / 120, 40);
    EXPECT_GT(startLine.green(), startLine.red());
    EXPECT_GT(startLine.green(), 150);

    // Moving the time only redraws the playhead over the same picture.
    mixer.heard = 40;
    lane.refreshScene();
    WidgetShots::grab(lane, QStringLiteral("stem-lane-moved"));
    EXPECT_EQ(lane.pictureRebuilds(), rebuilt);
    // Zooming rebuilds it, and so does dimming.
    lanes.setViewport(StemViewport(4, 0.1));
    lane.refreshScene();
    WidgetShots::grab(lane, QStringLiteral("stem-lane-zoomed"));
    EXPECT_EQ(lane.pictureRebuilds(), rebuilt + 1);
    lane.setSilent(true);
    const QImage dim = WidgetShots::grab(lane, QStringLiteral("stem-lane-silent"));
    EXPECT_EQ(lane.pictureRebuilds(), rebuilt + 2);

    // Without an overview the lane tells why.
    StemLane empty(lanes, mixer, QStringLiteral("bass"));
    empty.setPlaceholder(QStringLiteral("Drawing waveform…"));
    empty.resize(500, 56);
    empty.refreshScene();
    EXPECT_EQ(empty.scene().placeholder, QStringLiteral("Drawing waveform…"));
    WidgetShots::grab(empty, QStringLiteral("stem-lane-drawing"));
}
