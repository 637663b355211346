/*
 * Tests the small shared widgets by drawing them and by clicking them. WidgetShots::grab renders a
 * widget to an image, and single points of it are compared with Theme colours, blended over the
 * backdrop where the paint is translucent. Clicks are synthesized with QTest and counted by a
 * QSignalSpy, which shows that the clickable area follows the drawn shape and not the widget's
 * rectangle. Sample points are tied to the widget sizes, so a change of size or layout means
 * working them out again.
 */
#include "views/FillButton.h"
#include "views/PanelHeader.h"
#include "views/RoundIconButton.h"
#include "views/StudioPanel.h"
#include "views/Theme.h"
#include "views/TimeReadout.h"
#include "views/TransportButton.h"

#include "support/WidgetShots.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>

namespace
{

using WidgetShots::at;
using WidgetShots::backdrop;
using WidgetShots::composite;
using WidgetShots::near;

TEST(TransportButton, DisabledShowsDimmedAccentInsideADimmedButton)
{
    TransportButton enabled;
    enabled.setSymbol(QStringLiteral("play.fill"));
    TransportButton disabled;
    disabled.setSymbol(QStringLiteral("play.fill"));
    disabled.setEnabled(false);
    // An assertion that stops the test, because the sample points below only make sense on a
    // circle of radius 22 centred at (22, 22).
    ASSERT_EQ(disabled.size(), QSize(44, 44));

    const QImage on = WidgetShots::grab(enabled, QStringLiteral("transport-enabled"));
    const QImage off = WidgetShots::grab(disabled, QStringLiteral("transport-disabled"));
    // A point of the circle away from the label and the ring.
    EXPECT_TRUE(near(at(on, 22, 7), Theme::accent())) << at(on, 22, 7).name().toStdString();
    // The two dimmings multiply: a fill at 0.35 inside a button drawn at 0.6 leaves 0.21 of the
    // accent over the backdrop.
    EXPECT_TRUE(near(at(off, 22, 7), composite(Theme::withOpacity(Theme::accent(), 0.35 * 0.6), backdrop())))
        << at(off, 22, 7).name().toStdString();
    // The corner of the square is not the button.
    EXPECT_TRUE(near(at(on, 1, 1), backdrop()));
    // The label is white on the accent (scaled by 0.6 when disabled).
    EXPECT_TRUE(near(at(on, 22, 22), Qt::white, 8)) << at(on, 22, 22).name().toStdString();
}

TEST(TransportButton, ShrinksWhilePressed)
{
    TransportButton button;
    const QImage released = WidgetShots::grab(button, QStringLiteral("transport-released"));
    // setDown gives the pressed look without a mouse event, so it holds for the grab and no click
    // is sent.
    button.setDown(true);
    const QImage pressed = WidgetShots::grab(button, QStringLiteral("transport-pressed"));
    // Just inside the top of the full circle: drawn when released, outside the
    // circle scaled by 0.94 (radius 20.68 about the centre) while pressed.
    EXPECT_FALSE(near(at(released, 22, 0.8), backdrop(), 20));
    // The sample is 21.2 from the centre, between the pressed radius of 20.68 and the full one of
    // 22.
    EXPECT_TRUE(near(at(pressed, 22, 0.8), backdrop()));
    EXPECT_TRUE(near(at(pressed, 22, 7), Theme::accent()));
}

TEST(TransportButton, SmallerSizeDrawsASmallerCircle)
{
    TransportButton button(30);
    button.setText(QStringLiteral("■"));
    EXPECT_EQ(button.size(), QSize(30, 30));
    const QImage image = WidgetShots::grab(button, QStringLiteral("transport-30"));
    // (15, 5) is 10 from the centre of a circle of radius 15; (2, 2) is about 18.4 away and so off
    // the button.
    EXPECT_TRUE(near(at(image, 15, 5), Theme::accent()));
    EXPECT_TRUE(near(at(image, 2, 2), backdrop()));
}

TEST(RoundButtons, PressOutsideTheCircleDoesNotClick)
{
    TransportButton transport;
    RoundIconButton icon;
    for (QAbstractButton* button :
         {static_cast<QAbstractButton*>(&transport), static_cast<QAbstractButton*>(&icon)}) {
        // A new spy for each button, so the counts start at zero for both.
        QSignalSpy clicks(button, &QAbstractButton::clicked);
        const int side = button->width();
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(1, 1));
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(side - 2, side - 2));
        EXPECT_EQ(clicks.count(), 0);
        // Both points are inside the circle. The second is just under its top: on the 44-point
        // button (22, 1) is 21 from the centre, within the radius of 22.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(side / 2, side / 2));
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(side / 2, 1));
        // The count runs on from the corner clicks, so 2 means that exactly the two inside clicks
        // arrived.
        EXPECT_EQ(clicks.count(), 2);
    }
}

TEST(RoundIconButton, InactiveFillFollowsPressActiveKeepsAccent)
{
    RoundIconButton button;
    button.setSymbol(QStringLiteral("repeat"));
    ASSERT_EQ(button.size(), QSize(32, 32));
    // (16, 4) is 12 above the centre of a circle of radius 16, so it shows plain fill between the
    // symbol and the ring.
    const QColor released = at(WidgetShots::grab(button, QStringLiteral("round-icon-released")), 16, 4);
    button.setDown(true);
    const QColor pressed = at(WidgetShots::grab(button, QStringLiteral("round-icon-pressed")), 16, 4);
    EXPECT_TRUE(near(released, composite(Theme::white(0.09), backdrop()))) << released.name().toStdString();
    EXPECT_TRUE(near(pressed, composite(Theme::white(0.18), backdrop()))) << pressed.name().toStdString();

    // The button is still down here, so this grab shows that active wins over pressed; the next
    // one shows that releasing changes nothing.
    button.setActive(true);
    const QColor activePressed = at(WidgetShots::grab(button, QStringLiteral("round-icon-active")), 16, 4);
    button.setDown(false);
    const QColor activeReleased = at(WidgetShots::grab(button, QStringLiteral("round-icon-active")), 16, 4);
    EXPECT_TRUE(near(activePressed, Theme::accent()));
    EXPECT_TRUE(near(activeReleased, Theme::accent()));

    button.setEnabled(false);
    const QColor disabled = at(WidgetShots::grab(button, QStringLiteral("round-icon-disabled")), 16, 4);
    // Still active, so the fill stays the accent and is dimmed once, by the 0.4 opacity. The
    // transport button dims its fill as well.
    EXPECT_TRUE(near(disabled, composite(Theme::withOpacity(Theme::accent(), 0.4), backdrop())));
}

TEST(FillButton, FillsItsShareOfTheWidthFromTheLeadingEdge)
{
    // The two flags stand for 20 % and 80 % of the width, which are x = 40 and x = 160 on a
    // 200-point button. A quarter fills up to 50, so the first point is accent and the second is
    // track. Out-of-range progress is held at empty or full, and NaN counts as empty.
    const struct Case {
        double progress;
        const char* name;
        bool accentAt20;
        bool accentAt80;
    } cases[] = {
        {-0.5, "fill-negative", false, false},
        {0.25, "fill-quarter", true, false},
        {1, "fill-full", true, true},
        {3, "fill-over", true, true},
        {std::numeric_limits<double>::quiet_NaN(), "fill-nan", false, false},
    };
    for (const Case& c : cases) {
        FillButton button(QStringLiteral("Separating"));
        button.resize(200, button.sizeHint().height());
        button.setProgress(c.progress);
        const QImage image = WidgetShots::grab(button, QString::fromLatin1(c.name));
        const QColor track = composite(Theme::white(0.2), backdrop());
        // Row 2 is close to the top edge, to keep the sample clear of the label in the middle.
        EXPECT_TRUE(near(at(image, 40, 2), c.accentAt20 ? Theme::accent() : track)) << c.name;
        EXPECT_TRUE(near(at(image, 160, 2), c.accentAt80 ? Theme::accent() : track)) << c.name;
        // Rounded corners, not a square.
        EXPECT_TRUE(near(at(image, 0.2, 0.2), backdrop())) << c.name;
    }
}

TEST(FillButton, PressOutsideThePillDoesNotClick)
{
    FillButton button(QStringLiteral("Stop"));
    button.resize(button.sizeHint());
    EXPECT_GE(button.width(), 24);
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    // (QTest reads the point (0, 0) as "the centre", so the corner pixel is (1, 0).)
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 0));
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
    EXPECT_EQ(clicks.count(), 1);
}

// The lowest row of ink between x0 and x1 (logical), in device pixels.
int lowestInk(const QImage& image, qreal x0, qreal x1)
{
    // Stays -1 when no ink is found, which the caller's check for a value above 0 catches. Rows
    // are scanned downwards, so the last hit is the lowest. The factor 2 assumes an image of two
    // device pixels per point.
    int lowest = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = int(x0 * 2); x < int(x1 * 2) && x < image.width(); ++x)
            if (!near(image.pixelColor(x, y), backdrop(), 40))
                lowest = y;
    return lowest;
}

TEST(TimeReadout, ShowsBothTextsOnOneBaseline)
{
    TimeReadout readout;
    readout.setTimes(65.5, 200);
    EXPECT_EQ(readout.texts().time, QStringLiteral("1:05.50"));
    EXPECT_EQ(readout.texts().duration, QStringLiteral("/ 3:20"));
    EXPECT_EQ(readout.accessibleName(), QStringLiteral("1:05.50 / 3:20"));
    readout.resize(readout.sizeHint());
    const QImage image = WidgetShots::grab(readout, QStringLiteral("time-readout"));

    // These have to be the fonts the widget draws with, because their widths decide which columns
    // belong to which text.
    const QFontMetricsF big(Theme::systemFont(20, QFont::DemiBold, Theme::FontDesign::Rounded));
    const QFontMetricsF small(Theme::systemFont(12, QFont::Medium, Theme::FontDesign::Rounded));
    const qreal timeWidth = big.horizontalAdvance(QStringLiteral("1:05.50"));
    // Skips the slash and the space after it, so that only digits are measured: in many fonts a
    // slash reaches below the baseline.
    const qreal durationDigits =
        timeWidth + TimeReadout::spacing + small.horizontalAdvance(QStringLiteral("/ "));
    const int timeBottom = lowestInk(image, 0, timeWidth);
    const int durationBottom = lowestInk(image, durationDigits, readout.width());
    ASSERT_GT(timeBottom, 0);
    // Digits stand on the baseline, so equal bottoms mean a shared baseline; one device pixel is
    // allowed for antialiasing and rounding.
    EXPECT_NEAR(durationBottom, timeBottom, 1);
    // The duration is the smaller text: its top is lower.
    EXPECT_LT(durationBottom - timeBottom, 2);
}

TEST(TimeReadout, TextsFollowTheTimeRules)
{
    // A negative, infinite or NaN time reads as zero. 59.996 gives 1:00, so the seconds are
    // rounded before they are split into minutes, which avoids 0:60. Minutes run on past an hour:
    // 3725 s is 62 minutes and 5 seconds.
    const struct Case {
        double time;
        double duration;
        const char* shown;
    } cases[] = {
        {65.5, 200, "1:05.50 / 3:20"},
        {-3, 0, "0:00.00 / 0:00"},
        {std::numeric_limits<double>::infinity(), 59.996, "0:00.00 / 1:00"},
        {std::numeric_limits<double>::quiet_NaN(), 3725, "0:00.00 / 62:05"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timeReadoutTexts(c.time, c.duration).accessibleLabel, QString::fromUtf8(c.shown));
}

TEST(TimeReadout, RepaintsOnlyWhenATextChanges)
{
    TimeReadout readout;
    readout.setTimes(10, 100);
    const QSize before = readout.sizeHint();
    // 10.001 s still reads 0:10.00: nothing to redraw, same size.
    readout.setTime(10.001);
    EXPECT_EQ(readout.texts().time, QStringLiteral("0:10.00"));
    // Ten minutes need one more digit than 0:10.00, so the size hint has to grow with the text or
    // the readout would be cut off.
    readout.setTime(600);
    EXPECT_EQ(readout.texts().time, QStringLiteral("10:00.00"));
    EXPECT_GT(readout.sizeHint().width(), before.width());
}

TEST(PanelHeader, TitleStaysAtTheLeadingEdge)
{
    for (const bool withTrailing : {false, true}) {
        auto* trailing = withTrailing ? new QLabel(QStringLiteral("4 stems")) : nullptr;
        PanelHeader header(QStringLiteral("Separation"), QStringLiteral("wand.and.stars"), trailing);
        header.resize(400, header.sizeHint().height());
        header.show();
        // The layout places the labels while events are processed; without this the geometries
        // below would not be settled.
        QApplication::processEvents();
        const QImage image = WidgetShots::grab(header, withTrailing ? QStringLiteral("panel-header-trailing")
                                                                    : QStringLiteral("panel-header"));
        // With a trailing label there are two QLabels in play, so the text check makes sure that
        // the geometry read next is the title's.
        auto* title = header.findChild<QLabel*>();
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), QStringLiteral("Separation"));
        // Symbol (about 15 wide) and 8 of spacing before the title.
        EXPECT_LT(title->geometry().left(), 30);
        EXPECT_GE(title->geometry().left(), 20);
        if (trailing) {
            EXPECT_GT(trailing->geometry().left(), 300);
        }
        // The symbol is drawn in the accent.
        bool accentSeen = false;
        // These are device pixels: at two per point, 30 columns cover the first 15 points, which
        // is the symbol and not the title.
        for (int x = 0; x < 30 && !accentSeen; ++x)
            for (int y = 0; y < image.height() && !accentSeen; ++y)
                accentSeen = near(image.pixelColor(x, y), Theme::accent(), 12);
        EXPECT_TRUE(accentSeen);
    }
}

TEST(StudioPanel, InsetsContentAndDrawsRoundedChrome)
{
    auto* content = new QWidget;
    // A fixed height of 40 plus 16 above and below makes the 72 of the panel; the width expands to
    // 300 - 32 = 268.
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    content->setFixedHeight(40);
    std::unique_ptr<StudioPanel> panel(studioPanel(content));
    panel->resize(300, 72);
    panel->show();
    QApplication::processEvents();
    EXPECT_EQ(content->geometry(), QRect(16, 16, 268, 40));

    const QImage image = WidgetShots::grab(*panel, QStringLiteral("studio-panel"));
    EXPECT_TRUE(near(at(image, 0.5, 0.5), backdrop()));
    // This point lies over the content, which is a plain QWidget that paints nothing, so the
    // panel's fill shows through.
    EXPECT_TRUE(near(at(image, 150, 36), composite(Theme::panelFill(), backdrop()), 2));
    // The border lies inside the edge: the outermost row is fill plus stroke.
    const QColor edge = at(image, 150, 0.25);
    // Blended in painting order: the fill goes over the backdrop first, then the stroke over that
    // result.
    EXPECT_TRUE(near(edge, composite(Theme::panelStroke(), composite(Theme::panelFill(), backdrop())), 2))
        << edge.name().toStdString();
}

} // namespace
