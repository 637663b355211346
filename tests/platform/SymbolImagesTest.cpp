/*
 * Renders the named symbols in a chosen tint and checks the pixels that come out. The first test
 * walks the whole list of names, measures how much of each image carries the tint, and collects
 * the images on one sheet saved as a picture for viewing. The other tests pin down how a
 * translucent tint carries through and what an unknown name gives.
 */
#include "platform/SymbolImages.h"

#include "support/WidgetShots.h"

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <gtest/gtest.h>

namespace
{

// Share of the image's pixels that show the tint at least half covered.
double tintedShare(const QImage& image, const QColor& tint)
{
    int tinted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Faint edge pixels don't count, and the tolerance of 40 leaves room for small colour
            // differences from the tint.
            if (pixel.alpha() > 128 &&
                WidgetShots::near(QColor(pixel.red(), pixel.green(), pixel.blue()), tint, 40))
                ++tinted;
        }
    return double(tinted) / (image.width() * image.height());
}

TEST(SymbolImages, EverySymbolDrawsInItsTint)
{
    const QColor tint(173, 122, 255);
    const QStringList names = SymbolImages::names();
    ASSERT_GE(names.size(), 30);
    const int cell = 48;
    const int columns = 8;
    // Rows are rounded up so that a partly filled last row still fits: 30 names give (30 + 7) / 8
    // = 4 rows, 192 pixels high.
    QImage sheet(columns * cell, int((names.size() + columns - 1) / columns) * cell, QImage::Format_ARGB32);
    sheet.fill(WidgetShots::backdrop());
    QPainter painter(&sheet);
    for (int i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(SymbolImages::contains(names[i]));
        const QImage image = SymbolImages::icon(names[i], tint).pixmap(40, 40).toImage();
        // Something is drawn, and it is a symbol, not a filled square.
        const double share = tintedShare(image, tint);
        EXPECT_GT(share, 0.04) << names[i].toStdString();
        EXPECT_LT(share, 0.8) << names[i].toStdString();
        // The 4 pixel offset centres a 40 pixel image in its 48 pixel cell; symbol 10 lands in
        // column 2, row 1, at (100, 52).
        painter.drawImage(QPoint(i % columns * cell + 4, i / columns * cell + 4), image);
    }
    painter.end();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/../screenshots");
    QDir().mkpath(folder);
    sheet.save(folder + QStringLiteral("/symbols.png"));
}

TEST(SymbolImages, TranslucentTintDimsTheSymbol)
{
    const QImage solid = SymbolImages::icon(QStringLiteral("stop.fill"), Qt::white).pixmap(24, 24).toImage();
    QColor half(Qt::white);
    half.setAlphaF(0.5f);
    const QImage dimmed = SymbolImages::icon(QStringLiteral("stop.fill"), half).pixmap(24, 24).toImage();
    // Pixel (12, 12) must lie inside the shape, since its opacity is compared: full here, about
    // half of 255 below.
    EXPECT_EQ(solid.pixelColor(12, 12).alpha(), 255);
    EXPECT_NEAR(dimmed.pixelColor(12, 12).alpha(), 128, 3);
}

TEST(SymbolImages, UnknownNameGivesNoImage)
{
    EXPECT_FALSE(SymbolImages::contains(QStringLiteral("no.such.symbol")));
    EXPECT_TRUE(SymbolImages::icon(QStringLiteral("no.such.symbol")).isNull());
    // Names are exact.
    EXPECT_FALSE(SymbolImages::contains(QStringLiteral("Play.fill")));
}

} // namespace
