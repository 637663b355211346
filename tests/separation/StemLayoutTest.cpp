/*
 * Pins down the fixed texts of the stem layouts, the file names made from stem names, and how the
 * chosen layout is kept in the settings. The raw text links these parts: it identifies a layout,
 * is what gets stored, and must match exactly when it is read back. Anything else in the settings
 * falls back to best4.
 */
#include "separation/StemLayout.h"

#include <QSet>
#include <QSettings>
#include <gtest/gtest.h>

namespace
{

// Must equal the key that StemLayout reads and writes. Saved choices depend on it, so changing it
// would lose them.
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
    // Fatal, because the loop below indexes allCases() by position.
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
    // Parsing does not trim or ignore case, as "six " and "SIX" show.
    for (const char* text : {"", "Best4", "SIX", "six ", "4"})
        EXPECT_FALSE(StemLayout::fromRawValue(text).has_value()) << text;
    // Adding six twice tests hashing and equality together: four entries collapse to three.
    const QSet<StemLayout> distinct = {StemLayout::best4, StemLayout::fast4, StemLayout::six,
                                       StemLayout::six};
    EXPECT_EQ(distinct.size(), 3);
}

TEST(StemLayout, StemFileNamesAreCapitalisedWordByWord)
{
    EXPECT_EQ(StemLayout::fileName("vocals", "mp3"), "Vocals.mp3");
    // The rest of the word is lowered too, so "BASS" becomes "Bass".
    EXPECT_EQ(StemLayout::fileName("BASS", "wav"), "Bass.wav");
    EXPECT_EQ(StemLayout::capitalized("electric guitar"), "Electric Guitar");
    EXPECT_EQ(StemLayout::capitalized(""), "");
}

TEST(StemLayout, SavedChoiceReadsOnlyTheExactTexts)
{
    // Built without arguments, QSettings uses the application's organisation and name, so this
    // object and StemLayout must run under the same ones.
    QSettings settings;
    struct Case {
        const char* name;
        std::optional<QVariant> stored;
        StemLayout expected;
    };
    // The stored type matters as well as the text: QVariant would turn the one-item list into
    // "six" if simply asked for a string.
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
        // An unset optional removes the key, which differs from storing an empty text.
        if (c.stored)
            settings.setValue(layoutKey, *c.stored);
        else
            settings.remove(layoutKey);
        settings.sync();
        EXPECT_EQ(StemLayout::saved(), c.expected);
    }

    StemLayout::setSaved(StemLayout::six);
    // Read through a separate object to show that the choice reached the shared settings as plain
    // text.
    QSettings reread;
    EXPECT_EQ(reread.value(layoutKey), QVariant("six"));
    EXPECT_EQ(StemLayout::saved(), StemLayout::six);
    StemLayout::setSaved(StemLayout::fast4);
    EXPECT_EQ(StemLayout::saved(), StemLayout::fast4);
    // Settings outlive the test, so the key is removed to keep later tests and runs from finding
    // it.
    settings.remove(layoutKey);
}

} // namespace
