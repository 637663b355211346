/*
 * Calls the free functions behind the buttons directly and compares their results with tables, so
 * no widget is created and nothing is drawn. The look functions take a size and state flags and
 * return one RoundButtonLook, whose fields are checked one by one. Expected fills and rings are
 * taken from Theme, so a new accent colour needs no change here.
 */
#include "views/ButtonLook.h"
#include "views/Theme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

QColor withOpacity(QColor colour, float opacity)
{
    colour.setAlphaF(opacity);
    return colour;
}

TEST(ButtonLook, FillFractionHoldsProgressBetweenEmptyAndFull)
{
    // NaN needs its own row: it compares false with both bounds, so a clamp built on comparisons
    // can let it through. The infinities end at the bound on their side.
    const struct Case {
        double progress;
        double fraction;
    } cases[] = {
        {-0.5, 0},
        {0, 0},
        {0.25, 0.25},
        {1, 1},
        {3, 1},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::infinity(), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fillFraction(c.progress), c.fraction) << c.progress;
}

TEST(ButtonLook, TransportButtonDimsWhenDisabledAndShrinksWhenPressed)
{
    // Disabling dims twice: the fill's alpha drops to 0.35 and the whole button's opacity to 0.6.
    // Pressing changes the scale alone.
    const struct Case {
        bool enabled;
        bool pressed;
        float fillOpacity;
        qreal scale;
        qreal opacity;
    } cases[] = {
        {true, false, 1.0f, 1.0, 1.0},
        {true, true, 1.0f, 0.94, 1.0},
        {false, false, 0.35f, 1.0, 0.6},
    };
    for (const Case& c : cases) {
        const RoundButtonLook look = transportButtonLook(44, c.enabled, c.pressed);
        EXPECT_EQ(look.fill, withOpacity(Theme::accent(), c.fillOpacity));
        EXPECT_EQ(look.scale, c.scale);
        EXPECT_EQ(look.opacity, c.opacity);
        EXPECT_EQ(look.labelColour, QColor(Qt::white));
        EXPECT_EQ(look.ring, Theme::white(0.18));
    }
}

TEST(ButtonLook, LabelFontsScaleWithTheButton)
{
    // 0.4 × size, to whole pixels: 44 → 17.6, 30 → 12, 32 → 12.8.
    EXPECT_EQ(transportButtonLook(44, true, false).labelFont.pixelSize(), 18);
    // 30 gives exactly 12, while 17.6 and 12.8 tell rounding from truncation, which would give 17
    // and 12.
    EXPECT_EQ(transportButtonLook(30, true, false).labelFont.pixelSize(), 12);
    EXPECT_EQ(transportButtonLook(30, true, false).labelFont.weight(), QFont::Bold);
    EXPECT_EQ(transportButtonLook(30, true, false).size, 30);
    EXPECT_EQ(roundIconButtonLook(32, false, true, false).labelFont.pixelSize(), 13);
    EXPECT_EQ(roundIconButtonLook(32, false, true, false).labelFont.weight(), QFont::DemiBold);
}

TEST(ButtonLook, RoundIconButtonFillFollowsPressOnlyWhenInactive)
{
    // Active wins over pressed, so both active rows expect the plain accent. Disabling leaves the
    // fill alone and lowers only the opacity.
    const struct Case {
        bool active;
        bool enabled;
        bool pressed;
        QColor fill;
        QColor label;
        qreal opacity;
    } cases[] = {
        {false, true, false, Theme::white(0.09), Theme::primaryLabel(), 1.0},
        {false, true, true, Theme::white(0.18), Theme::primaryLabel(), 1.0},
        {true, true, false, Theme::accent(), Qt::black, 1.0},
        {true, true, true, Theme::accent(), Qt::black, 1.0},
        {false, false, false, Theme::white(0.09), Theme::primaryLabel(), 0.4},
        {true, false, false, Theme::accent(), Qt::black, 0.4},
    };
    for (const Case& c : cases) {
        const RoundButtonLook look = roundIconButtonLook(32, c.active, c.enabled, c.pressed);
        EXPECT_EQ(look.fill, c.fill) << c.active << c.enabled << c.pressed;
        EXPECT_EQ(look.labelColour, c.label);
        EXPECT_EQ(look.opacity, c.opacity);
        EXPECT_EQ(look.scale, 1.0);
        EXPECT_EQ(look.ring, Theme::white(0.12));
    }
}

TEST(ButtonLook, OnlyTheCircleCounts)
{
    // The circle has centre (22, 22) and radius 22. (40, 7) lies inside the square but 18 across
    // and 15 up from the centre, about 23.4 away, so it is outside.
    const QRectF bounds(0, 0, 44, 44);
    const struct Case {
        QPointF point;
        bool inside;
    } cases[] = {
        {{22, 22}, true},  {{22, 0.5}, true}, {{43.5, 22}, true}, {{2, 2}, false},
        {{42, 42}, false}, {{40, 7}, false},  {{-1, 22}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(insideCircle(bounds, c.point), c.inside) << c.point.x() << "," << c.point.y();
}

} // namespace
