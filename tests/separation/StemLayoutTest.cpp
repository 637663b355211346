#include "separation/StemLayout.h"
#include "platform/SymbolImages.h"
#include "separation/StemStyle.h"

#include <QImage>
#include <QSet>
#include <QSettings>
#include <gtest/gtest.h>

namespace
{

const QString layoutKey = QStringLiteral("Quillmarsh.StemLayout.v1");

TEST(StemLayout, CasesTextsAndNames)
{
    const QStringList four = {"vocals", "bass", "drums", "other"};
    const QStringList six = {"vocals", "guitar", "piano", "bass", "drums", "other"};
    struct Case {
        StemLayout layout;
        QString raw, title, detail;
        QStringList names;
    };
    const Case cases[] = {
        {StemLayout::best4, "best4", QStringLiteral("4 Stems \u00B7 Best"),
         "Vocals, bass, drums, other. Cleanest result, slowest.", four},
        {StemLayout::fast4, "fast4", QStringLiteral("4 Stems \u00B7 Fast"),
         QStringLiteral("Vocals, bass, drums, other. About 4\u00D7 faster, slightly less clean."), four},
        {StemLayout::six, "six", "6 Stems",
         "Adds guitar and piano tracks. Piano separation is less reliable.", six},
    };
    ASSERT_EQ(StemLayout::allCases().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.raw.toStdString());
        EXPECT_EQ(StemLayout::allCases()[i], c.layout) << "declaration order";
        EXPECT_EQ(c.layout.rawValue(), c.raw);
        EXPECT_EQ(c.layout.id(), c.raw);
        EXPECT_EQ(c.layout.title(), c.title);
        EXPECT_EQ(c.layout.detail(), c.detail);
        EXPECT_EQ(c.layout.names(), c.names);
        EXPECT_EQ(StemLayout::fromRawValue(c.raw), c.layout);
    }
    for (const char* text : {"", "Best4", "SIX", "six ", "4"})
        EXPECT_FALSE(StemLayout::fromRawValue(text).has_value()) << text;
    const QSet<StemLayout> distinct = {StemLayout::best4, StemLayout::fast4, StemLayout::six,
                                       StemLayout::six};
    EXPECT_EQ(distinct.size(), 3);
}

TEST(StemLayout, StemFileNamesAreCapitalisedWordByWord)
{
    EXPECT_EQ(StemLayout::fileName("vocals", "mp3"), "Vocals.mp3");
    EXPECT_EQ(StemLayout::fileName("BASS", "wav"), "Bass.wav");
    EXPECT_EQ(StemLayout::capitalized("electric guitar"), "Electric Guitar");
    EXPECT_EQ(StemLayout::capitalized(""), "");
}

TEST(StemLayout, SavedChoiceReadsOnlyTheExactTexts)
{
    QSettings settings;
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        StemLayout expected;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, StemLayout::best4},
        {"fast4", QVariant("fast4"), StemLayout::fast4},
        {"six", QVariant("six"), StemLayout::six},
        {"best4", QVariant("best4"), StemLayout::best4},
        {"capitals", QVariant("SIX"), StemLayout::best4},
        {"empty", QVariant(""), StemLayout::best4},
        {"unknown", QVariant("eight"), StemLayout::best4},
        {"a number", QVariant(6), StemLayout::best4},
        {"a list", QVariant(QStringList{"six"}), StemLayout::best4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            settings.setValue(layoutKey, *c.stored);
        else
            settings.remove(layoutKey);
        settings.sync();
        EXPECT_EQ(StemLayout::saved(), c.expected);
    }

    StemLayout::setSaved(StemLayout::six);
    QSettings reread;
    EXPECT_EQ(reread.value(layoutKey), QVariant("six"));
    EXPECT_EQ(StemLayout::saved(), StemLayout::six);
    StemLayout::setSaved(StemLayout::fast4);
    EXPECT_EQ(StemLayout::saved(), StemLayout::fast4);
    settings.remove(layoutKey);
}

TEST(StemStyle, ColoursAndSymbolsByExactName)
{
    struct Case {
        QString name;
        double red, green, blue;
        QString symbol;
    };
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
                if (pixel.alpha() == 255) {
                    ++inked;
                    tinted += pixel.rgb() == tint.rgb();
                }
            }
        }
        EXPECT_GT(inked, 48 * 48 / 20) << "the symbol draws something";
        EXPECT_GT(tinted, inked / 2) << "in the requested colour";
    }
    EXPECT_TRUE(SymbolImages::icon("no.such.symbol").isNull());
}

} // namespace
