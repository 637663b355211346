/*
 * Checks how stem names map to a colour and a symbol, and that the symbols really draw. The first
 * test compares StemStyle with a table of exact names. The second passes StemStyle's answers for
 * six stem names on to SymbolImages, so a symbol name with no image behind it fails here.
 */
#include "views/StemStyle.h"
#include "platform/SymbolImages.h"

#include <QImage>
#include <gtest/gtest.h>

namespace
{

TEST(StemStyle, ColoursAndSymbolsByExactName)
{
    struct Case {
        QString name;
        double red, green, blue;
        QString symbol;
    };
    // The last two rows pin the fallback: matching is case-sensitive, so "Vocals" and an empty
    // name get the look of "other".
    const Case cases[] = {
        {"vocals", 0.77, 0.63, 1.0, "music.mic"},
        {"bass", 0.4, 0.8, 0.97, "speaker.wave.3.fill"},
        {"drums", 1.0, 0.7, 0.4, "circle.hexagongrid.fill"},
        {"guitar", 1.0, 0.52, 0.56, "guitars.fill"},
        {"piano", 0.98, 0.88, 0.45, "pianokeys"},
        {"other", 0.44, 0.85, 0.67, "waveform"},
        {"Vocals", 0.44, 0.85, 0.67, "waveform"},
        {"", 0.44, 0.85, 0.67, "waveform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QColor colour = StemStyle::color(c.name);
        EXPECT_NEAR(colour.redF(), c.red, 1e-3);
        EXPECT_NEAR(colour.greenF(), c.green, 1e-3);
        EXPECT_NEAR(colour.blueF(), c.blue, 1e-3);
        EXPECT_EQ(colour.alphaF(), 1.0);
        EXPECT_EQ(StemStyle::icon(c.name), c.symbol);
    }
}

TEST(StemStyle, EverySymbolIsShippedAndDrawsInItsTint)
{
    for (const char* name : {"vocals", "bass", "drums", "guitar", "piano", "other"}) {
        const QString symbol = StemStyle::icon(name);
        SCOPED_TRACE(symbol.toStdString());
        ASSERT_TRUE(SymbolImages::contains(symbol));
        const QColor tint = StemStyle::color(name);
        const QImage image = SymbolImages::icon(symbol, tint).pixmap(48, 48).toImage();
        ASSERT_EQ(image.size(), QSize(48, 48));
        int inked = 0, tinted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Partly transparent edge pixels are left out, because premultiplied storage can
                // round their colour away from the tint.
                if (pixel.alpha() == 255) {
                    ++inked;
                    tinted += pixel.rgb() == tint.rgb();
                }
            }
        }
        // 48 * 48 / 20 is 115 in integer arithmetic, so a blank or nearly blank image fails.
        EXPECT_GT(inked, 48 * 48 / 20) << "the symbol draws something";
        EXPECT_GT(tinted, inked / 2) << "in the requested colour";
    }
    EXPECT_TRUE(SymbolImages::icon("no.such.symbol").isNull());
}

} // namespace
