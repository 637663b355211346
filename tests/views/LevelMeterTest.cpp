/*
 * Checks the level meter from its arithmetic up to the finished pair. MeterScale turns a linear
 * level into a bar fraction, a spoken text and rectangles; LevelMeter is then grabbed as an image
 * and probed at points worked out from those same rectangles. MeterPair is driven through a
 * PlaybackMeters object, whose changes must reach both bars. Expected colours of translucent parts
 * are blended over the backdrop first, because the grabbed pixels already contain it.
 */
#include "views/LevelMeter.h"
#include "views/MeterScale.h"
#include "views/Theme.h"

#include "audio/PlaybackMeters.h"
#include "support/WidgetShots.h"

#include <QAccessible>
#include <QApplication>
#include <gtest/gtest.h>

#include <limits>

namespace
{

using WidgetShots::at;
using WidgetShots::backdrop;
using WidgetShots::composite;
using WidgetShots::near;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(MeterScale, FractionAndValueTextOfALevel)
{
    // The scale is 20 × log10(level), with -60 dB at the empty end and 0 dB at the full end: 0.5
    // is -6.02 dB, and (60 - 6.02) / 60 = 0.8997. The text is not held to that range, so 0.0001
    // reads -80 dBFS over an empty bar and 2.0 reads 6 dBFS over a full one. 0.999999 is a hair
    // below 0 dB and must not read "-0 dBFS".
    const struct Case {
        double level;
        double fraction;
        const char* text;
    } cases[] = {
        {1.0, 1, "0 dBFS"},         {0.001, 0, "-60 dBFS"}, {0.0001, 0, "-80 dBFS"}, {0.5, 0.8997, "-6 dBFS"},
        {0.25, 0.7993, "-12 dBFS"}, {2.0, 1, "6 dBFS"},     {0.999999, 1, "0 dBFS"}, {0, 0, "Silent"},
        {-0.5, 0, "Silent"},        {nan, 0, "Silent"},
    };
    for (const Case& c : cases) {
        // The expected fractions are rounded to four decimals, hence the tolerance.
        EXPECT_NEAR(MeterScale::fraction(c.level), c.fraction, 1e-4) << c.level;
        EXPECT_EQ(MeterScale::valueText(c.level), QString::fromLatin1(c.text)) << c.level;
    }
}

TEST(MeterScale, ChannelNameIsLeftOnlyForCapitalL)
{
    // The match is exact: lower case, a trailing space or an empty caption all give the right
    // channel's name.
    const struct Case {
        const char* caption;
        const char* name;
    } cases[] = {
        {"L", "Left song output"}, {"R", "Right song output"},  {"l", "Right song output"},
        {"", "Right song output"}, {"L ", "Right song output"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeterScale::channelName(QString::fromLatin1(c.caption)), QString::fromLatin1(c.name));
}

TEST(MeterScale, BarTakesTheRestOfTheRow)
{
    // 224 points split into 18 of caption, a gap of 6 and 200 of bar; the bar also keeps 2 points
    // clear above and below.
    const QRectF row(0, 0, 224, 20);
    EXPECT_EQ(MeterScale::captionRect(row), QRectF(0, 0, 18, 20));
    EXPECT_EQ(MeterScale::barRect(row), QRectF(24, 2, 200, 16));
    EXPECT_EQ(MeterScale::litRect(MeterScale::barRect(row), 1.0), QRectF(24, 2, 200, 16));
    EXPECT_EQ(MeterScale::litRect(MeterScale::barRect(row), 0).width(), 0);
    // litRect takes the level, not the fraction, and applies the decibel scale itself: 0.25 lights
    // 159.86 of the 200 points.
    EXPECT_NEAR(MeterScale::litRect(MeterScale::barRect(row), 0.25).right(), 24 + 0.7993 * 200, 0.01);
}

TEST(LevelMeter, QuarterLevelLightsGreenToFourFifths)
{
    LevelMeter meter(QStringLiteral("L"), 0.25);
    meter.resize(224, meter.sizeHint().height());
    const QImage image = WidgetShots::grab(meter, QStringLiteral("level-meter-quarter"));
    const QRectF bar = MeterScale::barRect(QRectF(meter.rect()));
    const qreal mid = bar.center().y();
    // With the bar from 24 to 224 the lit part ends near 183.9; the samples 2 points either side
    // of it pin down that edge.
    const qreal end = bar.left() + bar.width() * MeterScale::fraction(0.25);
    // Green all along the lit part, the track after it.
    for (const qreal x : {bar.left() + 6, bar.left() + bar.width() * 0.4, end - 2})
        EXPECT_TRUE(near(at(image, x, mid), Theme::systemGreen(), 4)) << x;
    const QColor track = composite(Theme::white(0.1), backdrop());
    EXPECT_TRUE(near(at(image, end + 2, mid), track)) << at(image, end + 2, mid).name().toStdString();
    EXPECT_TRUE(near(at(image, bar.right() - 6, mid), track));
}

TEST(LevelMeter, ColourMarksThePlaceOnTheScale)
{
    // A full level lights the whole bar, so each colour can be sampled at its place: halfway is
    // -30 dB and nine tenths is -6 dB.
    LevelMeter meter(QStringLiteral("R"), 1.0);
    meter.resize(224, meter.sizeHint().height());
    const QImage image = WidgetShots::grab(meter, QStringLiteral("level-meter-full"));
    const QRectF bar = MeterScale::barRect(QRectF(meter.rect()));
    const qreal mid = bar.center().y();
    EXPECT_TRUE(near(at(image, bar.left() + bar.width() * 0.5, mid), Theme::systemGreen(), 4));
    EXPECT_TRUE(near(at(image, bar.left() + bar.width() * 0.9, mid), Theme::systemYellow(), 6));
    EXPECT_TRUE(near(at(image, bar.right() - 0.5, mid), Theme::systemRed(), 12));
    // Rounded ends: the bar's corner pixel is not lit.
    EXPECT_TRUE(near(at(image, bar.left() + 0.2, bar.top() + 0.2), backdrop(), 20));
}

TEST(LevelMeter, AnnouncesChannelAndLevel)
{
    LevelMeter left(QStringLiteral("L"), 0.5);
    LevelMeter other(QStringLiteral("l"), 0);
    QAccessibleInterface* leftAccessible = QAccessible::queryAccessibleInterface(&left);
    QAccessibleInterface* otherAccessible = QAccessible::queryAccessibleInterface(&other);
    ASSERT_NE(leftAccessible, nullptr);
    ASSERT_NE(otherAccessible, nullptr);
    EXPECT_EQ(leftAccessible->text(QAccessible::Name), QStringLiteral("Left song output"));
    EXPECT_EQ(leftAccessible->text(QAccessible::Value), QStringLiteral("-6 dBFS"));
    EXPECT_EQ(leftAccessible->childCount(), 0);
    EXPECT_EQ(otherAccessible->text(QAccessible::Name), QStringLiteral("Right song output"));
    EXPECT_EQ(otherAccessible->text(QAccessible::Value), QStringLiteral("Silent"));
    // The interface fetched earlier is asked again, so its text has to come from the meter's
    // current value and not from a copy made at the query.
    left.setValue(nan);
    EXPECT_EQ(leftAccessible->text(QAccessible::Value), QStringLiteral("Silent"));
}

TEST(MeterPair, FollowsThePlayersMeters)
{
    PlaybackMeters meters;
    // Set before the pair exists, so the pair has to read the current values when it is built;
    // setRight further down tests the updates that come later.
    meters.setLeft(0.5);
    MeterPair pair(&meters);
    pair.resize(240, pair.sizeHint().height());
    EXPECT_EQ(pair.leftMeter()->label(), QStringLiteral("L"));
    EXPECT_EQ(pair.rightMeter()->label(), QStringLiteral("R"));
    EXPECT_EQ(pair.leftMeter()->value(), 0.5);
    EXPECT_EQ(pair.rightMeter()->value(), 0);

    meters.setRight(1.0);
    EXPECT_EQ(pair.rightMeter()->value(), 1.0);
    pair.show();
    // The layout has to run before the geometries are read. QRect::bottom() is the last row inside
    // the rectangle, hence the extra 1 taken off the gap below.
    QApplication::processEvents();
    // Left above right, 5 apart.
    EXPECT_EQ(pair.rightMeter()->geometry().top() - pair.leftMeter()->geometry().bottom() - 1,
              MeterPair::spacing);
    const QImage image = WidgetShots::grab(pair, QStringLiteral("meter-pair"));
    const qreal rightMid = pair.rightMeter()->geometry().center().y();
    const qreal leftMid = pair.leftMeter()->geometry().center().y();
    // Column 239 is the last one: the full right bar is red there, while the left bar at 0.5 stops
    // at about nine tenths of its length.
    EXPECT_TRUE(near(at(image, 239, rightMid), Theme::systemRed(), 40));
    EXPECT_FALSE(near(at(image, 239, leftMid), Theme::systemRed(), 40));

    // Playback stops: both fall back to empty.
    meters.clear();
    EXPECT_EQ(pair.leftMeter()->valueText(), QStringLiteral("Silent"));
    EXPECT_EQ(pair.rightMeter()->valueText(), QStringLiteral("Silent"));
}

TEST(MeterPair, OutlivesItsMeters)
{
    // Allocated by hand so that it can be deleted while the pair lives. The pair keeps the last
    // value it was given, and its own destructor also runs with the meters already gone.
    auto* meters = new PlaybackMeters;
    MeterPair pair(meters);
    meters->setLeft(0.5);
    delete meters;
    EXPECT_EQ(pair.leftMeter()->value(), 0.5);
}

} // namespace
