/*
 * Pins the look of the application: fixed colours, the background gradient, fonts, the palette,
 * and what Theme::apply installs. Most tests only read values from Theme and compare them with
 * numbers or with each other. The last one changes the running application's style, palette and
 * font, then draws a menu separator through the installed style and reads the pixels back. Fonts,
 * palettes and widgets need a QApplication to exist before these tests run.
 */
#include "views/Theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <gtest/gtest.h>

namespace
{

// Half a step of an 8-bit channel is about 0.00196, so the 0.002 tolerance accepts a colour
// rounded to 8 bits but not one that is a whole step off.
void expectColour(const QColor& colour, double red, double green, double blue, double opacity)
{
    EXPECT_NEAR(colour.redF(), red, 0.002);
    EXPECT_NEAR(colour.greenF(), green, 0.002);
    EXPECT_NEAR(colour.blueF(), blue, 0.002);
    EXPECT_NEAR(colour.alphaF(), opacity, 0.002);
}

TEST(Theme, ColoursHoldTheirValues)
{
    expectColour(Theme::accent(), 0.68, 0.48, 1.0, 1);
    expectColour(Theme::accentSoft(), 0.68, 0.48, 1.0, 0.18);
    expectColour(Theme::waveform(), 0.65, 0.46, 1.0, 1);
    expectColour(Theme::panelFill(), 1, 1, 1, 0.05);
    expectColour(Theme::panelStroke(), 1, 1, 1, 0.08);
    expectColour(Theme::well(), 0, 0, 0, 0.35);
    expectColour(Theme::backgroundTop(), 0.10, 0.11, 0.17, 1);
    expectColour(Theme::backgroundBottom(), 0.05, 0.06, 0.10, 1);
    expectColour(Theme::withOpacity(Theme::systemGreen(), 0.1), Theme::systemGreen().redF(),
                 Theme::systemGreen().greenF(), Theme::systemGreen().blueF(), 0.1);
    // Opacity multiplies the alpha already there: 0.18 * 0.5 = 0.09. The opaque green above could
    // not tell this from replacing the alpha.
    expectColour(Theme::withOpacity(Theme::accentSoft(), 0.5), 0.68, 0.48, 1.0, 0.09);
    // One shared object per colour, not a fresh copy per call.
    EXPECT_EQ(&Theme::accent(), &Theme::accent());
}

TEST(Theme, BackgroundRunsFromTopToBottomEdge)
{
    // The offset rectangle shows that the gradient uses its edges, not just its size: the end is
    // at y = 20 + 400 = 420, and x stays 10 so the run is vertical.
    const QLinearGradient gradient = Theme::background(QRectF(10, 20, 300, 400));
    EXPECT_EQ(gradient.start(), QPointF(10, 20));
    EXPECT_EQ(gradient.finalStop(), QPointF(10, 420));
    ASSERT_EQ(gradient.stops().size(), 2);
    EXPECT_EQ(gradient.stops().front().second, Theme::backgroundTop());
    EXPECT_EQ(gradient.stops().back().second, Theme::backgroundBottom());
}

TEST(Theme, FontsHaveTabularDigits)
{
    const struct Case {
        QFont font;
    } cases[] = {
        {Theme::systemFont(20, QFont::DemiBold, Theme::FontDesign::Rounded)},
        {Theme::systemFont(12, QFont::Medium)},
        {Theme::font(Theme::TextStyle::Caption)},
        {Theme::systemFont(12, QFont::Bold, Theme::FontDesign::Monospaced)},
    };
    for (const Case& c : cases) {
        const QFontMetricsF metrics(c.font);
        // Every digit is held to the width of "1", which is often narrower in proportional faces,
        // so a changing number would shift its neighbours.
        const qreal one = metrics.horizontalAdvance(QLatin1Char('1'));
        for (char digit = '0'; digit <= '9'; ++digit)
            EXPECT_DOUBLE_EQ(metrics.horizontalAdvance(QLatin1Char(digit)), one)
                << QFontInfo(c.font).family().toStdString() << " digit " << digit;
    }
}

TEST(Theme, SystemFontIsTheChosenFaceAtTheGivenSize)
{
    const QFont font = Theme::systemFont(17.6, QFont::Bold);
    // QFontInfo reports the face that was actually matched, while QFont::family() would only
    // repeat the request, even for a font that is not installed.
    EXPECT_EQ(QFontInfo(font).family(), Theme::fontFamily());
    // Fractional sizes are rounded to whole pixels: 17.6 becomes 18.
    EXPECT_EQ(font.pixelSize(), 18);
    EXPECT_TRUE(QFontInfo(font).bold());
    EXPECT_EQ(QFontInfo(Theme::systemFont(12, QFont::Bold, Theme::FontDesign::Monospaced)).family(),
              Theme::monospacedFontFamily());
    EXPECT_TRUE(QFontInfo(Theme::font(Theme::TextStyle::Headline)).bold());
    EXPECT_GT(Theme::textSize(Theme::TextStyle::Title3), Theme::textSize(Theme::TextStyle::Caption2));
}

TEST(Theme, PaletteHighlightsWithTheAccent)
{
    const QPalette palette = Theme::palette();
    EXPECT_EQ(palette.color(QPalette::Active, QPalette::Highlight), Theme::accent());
    EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Highlight), Theme::accent());
    // Dark: text far lighter than the window it sits on, disabled text between the two.
    const int window = palette.color(QPalette::Window).lightness();
    const int text = palette.color(QPalette::WindowText).lightness();
    const int disabled = palette.color(QPalette::Disabled, QPalette::WindowText).lightness();
    EXPECT_LT(window, 60);
    EXPECT_GT(text, 180);
    EXPECT_GT(disabled, window);
    EXPECT_LT(disabled, text);
}

TEST(Theme, ApplyPutsTheLookOnTheApplication)
{
    // Theme::apply changes state shared by the whole application, so the old palette and font are
    // kept to be put back at the end.
    const QPalette before = QApplication::palette();
    const QFont beforeFont = QApplication::font();
    Theme::apply(*qApp);
    auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
    // The cast gives null for a style that is not a QProxyStyle, and the next line dereferences
    // the result.
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->baseStyle()->name().toLower(), QStringLiteral("fusion"));
    EXPECT_EQ(QApplication::palette().color(QPalette::Highlight), Theme::accent());
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), Theme::fontFamily());

    // A menu's separator, drawn by the app's style, shows as a line on the dark menu.
    QMenu menu;
    QStyleOptionMenuItem separator;
    separator.initFrom(&menu);
    // initFrom has just copied the menu's own palette; this replaces it so the drawing depends on
    // the theme's colours alone.
    separator.palette = Theme::palette();
    separator.menuItemType = QStyleOptionMenuItem::Separator;
    separator.rect = QRect(0, 0, 120, 9);
    QImage image(separator.rect.size(), QImage::Format_ARGB32_Premultiplied);
    const QColor menuColour = Theme::palette().color(QPalette::Window);
    image.fill(menuColour);
    {
        // The inner scope ends the painter before the pixels are read, so painting on the image is
        // finished by then.
        QPainter painter(&image);
        QApplication::style()->drawControl(QStyle::CE_MenuItem, &separator, &painter, &menu);
    }
    int brightest = 0;
    // Column 60 is the middle of the 120-point width. Scanning every row means the line may sit at
    // any height in the item.
    for (int y = 0; y < image.height(); ++y)
        brightest = std::max(brightest, image.pixelColor(60, y).lightness());
    EXPECT_GT(brightest, menuColour.lightness() + 20) << "the separator line stands out";
    QApplication::setPalette(before);
    QApplication::setFont(beforeFont);
}

} // namespace
