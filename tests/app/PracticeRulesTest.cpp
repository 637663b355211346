// The practice panel's tempo actions and readout formats.
#include "app/PracticeRules.h"

#include <gtest/gtest.h>

using namespace PracticeRules;

// Source and quick speed results stay between 40 and 240, while the two target actions each check
// just the bound they can cross in their own direction.
TEST(PracticeRules, TempoActionsKeepTheirBounds)
{
    // The rule functions run while the table is being built, so a row holds a finished result and
    // the label identifies it when it fails.
    struct Case {
        const char* label;
        double got, expected;
    };
    // The plain rows show the arithmetic without a bound: 120 × 0.5 = 60 and 133 × 0.9 = 119.7.
    const Case cases[] = {
        {"½ of source 70 stops at 40, not 35", rescaledSource(70, 0.5), 40},
        {"2× of source 150 stops at 240", rescaledSource(150, 2), 240},
        {"½ of source 120", rescaledSource(120, 0.5), 60},
        {"quick 50% of 70 stops at 40", quickSpeedTarget(50, 70), 40},
        {"quick 90% of 133", quickSpeedTarget(90, 133), 119.7},
        {"quick 100% of 300 stops at 240", quickSpeedTarget(100, 300), 240},
        {"target 2× of 150 stops at 240", doubledTarget(150), 240},
        {"target ½ of 70 stops at 40", halvedTarget(70), 40},
        // Halving applies only the lower bound, doubling only the upper one.
        {"target ½ of 600 keeps no upper bound", halvedTarget(600), 300},
        {"target 2× of 10 keeps no lower bound", doubledTarget(10), 20},
    };
    // Products such as 133 × 0.9 have no exact binary form, so the comparison allows for a few
    // units of rounding in the last place.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.got, c.expected) << c.label;
}

TEST(PracticeRules, ReadoutFormats)
{
    struct Case {
        QString got;
        const char* expected;
    };
    // The source is raised to at least 1 before dividing, which avoids a division by zero: 90 / 1
    // is 9000%, or +8900.0% over the original. In the same way speedCell(0.5, 2) gives 2 / 1 =
    // 200%, not 400%. Zero carries a plus sign in the signed formats.
    const Case cases[] = {
        {speedLine(120, 90), "Original 120.0 BPM   ·   -25.0% speed"},
        {speedLine(120, 120), "Original 120.0 BPM   ·   +0.0% speed"},
        {speedLine(0, 90), "Original 0.0 BPM   ·   +8900.0% speed"}, // a source below 1 counts as 1
        {tempoCell(90), "90 BPM"},
        {speedCell(120, 90), "75%"},
        {tempoCell(300), "300 BPM"},
        {speedCell(120, 300), "250%"},
        {speedCell(0.5, 2), "200%"},
        {semitonesText(2), "+2 semitones"},
        {semitonesText(-3), "-3 semitones"},
        {semitonesText(0), "+0 semitones"},
        {centsText(10), "+10.0 cents"},
        {centsText(-12.5), "-12.5 cents"},
        {detectedText(118.44), "Detected 118.4"},
    };
    // The expected strings contain a middle dot outside ASCII, so they are decoded explicitly as
    // UTF-8.
    for (const Case& c : cases)
        EXPECT_EQ(c.got, QString::fromUtf8(c.expected));
}

TEST(PracticeRules, TargetFieldUsesTheLocaleAndKeepsAnyNumber)
{
    // Both locales are passed in, so the result does not depend on the settings of the machine
    // running the test.
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // 92.25 lies exactly between two one-decimal values and has to round up to 92.3.
    EXPECT_EQ(targetFieldText(92.25, english), QStringLiteral("92.3"));
    EXPECT_EQ(targetFieldText(92.25, german), QStringLiteral("92,3"));
    // Parsing applies no tempo bounds: 300 comes back unchanged although the quick speeds stop at
    // 240.
    EXPECT_EQ(parseTargetField(QStringLiteral("300"), english), 300.0);
    EXPECT_EQ(parseTargetField(QStringLiteral("12,5"), german), 12.5);
    // Text that is no number and an empty field both give nullopt, so neither can be mistaken for
    // a tempo of zero.
    EXPECT_EQ(parseTargetField(QStringLiteral("fast"), english), std::nullopt);
    EXPECT_EQ(parseTargetField(QString(), english), std::nullopt);
}

TEST(PracticeRules, ReferencePitchLines)
{
    // Builds an estimate holding only what a row needs. Without the unreadable flag the third
    // argument stays empty rather than false, and without an offset there is no tuning at all.
    const auto estimate = [](std::optional<double> offset, bool unreadable = false) {
        return SongKeyEstimate(std::nullopt, std::nullopt, unreadable ? std::optional(true) : std::nullopt,
                               offset ? std::optional(ReferenceTuning(offset)) : std::nullopt);
    };
    struct Case {
        const char* label;
        std::optional<SongKeyEstimate> estimate;
        bool audio;
        double cents;
        const char* detected;
        bool playbackShown;
        const char* playback;
        bool tuneEnabled;
    };
    // With no estimate, the audio flag chooses between asking for a song and reporting that
    // measuring goes on. An offset of 60 cents counts as no stable tuning, which hides the
    // playback line and disables the button.
    const Case cases[] = {
        {"-10 cents flat", estimate(-10), true, 0, "437.5 Hz", true, "Playback A4  437.5 Hz", true},
        {"after tuning", estimate(-10), true, 10, "437.5 Hz", true, "Playback A4  440.0 Hz", false},
        {"60 cents is no tuning", estimate(60), true, 0, "No stable tuning", false, "", false},
        {"nothing open", std::nullopt, false, 0, "Open a song", false, "", false},
        {"unreadable", estimate(std::nullopt, true), true, 0, "Couldn’t read audio", false, "", false},
        {"still measuring", std::nullopt, true, 0, "Measuring…", false, "", false},
        {"estimate without tuning", estimate(std::nullopt), true, 0, "Measuring…", false, "", false},
    };
    for (const Case& c : cases) {
        // The cents argument is the fine tuning already applied. It shifts the playback pitch
        // only, so the detected text stays at 437.5 Hz in both -10 rows.
        const Tuning t = tuning(c.estimate, c.audio, c.cents);
        EXPECT_EQ(t.detected, QString::fromUtf8(c.detected)) << c.label;
        EXPECT_EQ(t.playbackShown, c.playbackShown) << c.label;
        EXPECT_EQ(t.playback, QString::fromUtf8(c.playback)) << c.label;
        EXPECT_EQ(t.tuneEnabled, c.tuneEnabled) << c.label;
    }
    // The correction is the measured offset with its sign turned, so -10 gives +10. It is optional
    // and is read here only because this estimate has a usable tuning.
    EXPECT_DOUBLE_EQ(*tuning(estimate(-10), true, 0).correctionCents, 10);
}
