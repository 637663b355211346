/*
 * Checks the value types behind the key display, mostly with tables of input and expected result.
 * An estimate bundles a key, two flags and a tuning, and must survive a trip through JSON with
 * absent parts still absent. PracticeKeyReadout builds on it, turning an estimate, the audio state
 * and the pitch shift into two texts. No audio is read; the inputs are built in place.
 */
#include "audio/SongKey.h"
#include "audio/PracticeKeyReadout.h"
#include "audio/ReferenceTuning.h"
#include "audio/SongKeyEstimate.h"
#include "platform/AppError.h"

#include <QJsonDocument>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace
{

QJsonObject parse(const char* json)
{
    // Qt gives an empty object for text that doesn't parse, and that reads as an estimate with
    // nothing in it. The strings below must therefore be well-formed to test what they show.
    return QJsonDocument::fromJson(json).object();
}

TEST(SongKey, NamesFollowTheMajorAndMinorSpellings)
{
    struct Case {
        int tonic;
        bool minor;
        int shift;
        const char* expected;
    };
    // Spelling depends on the mode: 8 is A♭ in major but G♯ in minor. Tonic plus shift wraps even
    // when negative: 21 - 25 = -4 gives 8. The smallest int leaves -8 after % 12, which wraps to
    // 4, E; negating it first would overflow.
    const Case cases[] = {
        {0, false, 0, "C major"},
        {9, true, 0, "A minor"},
        {9, true, 1, "B♭ minor"},
        {9, true, 11, "G♯ minor"},
        {9, true, -12, "A minor"},
        {0, false, -1, "B major"},
        {0, false, 1, "D♭ major"},
        {1, true, 0, "C♯ minor"},
        {8, false, 0, "A♭ major"},
        {-3, true, 0, "A minor"},
        {21, false, -25, "A♭ major"},
        {6, false, 0, "F♯ major"},
        {0, false, std::numeric_limits<int>::min(), "E major"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(SongKey(c.tonic, c.minor).name(c.shift), QString::fromUtf8(c.expected));
    }
}

TEST(SongKey, PracticeNameRoundsToTheNearestKeyAndShowsTheRest)
{
    struct Case {
        double semitones;
        double cents;
        const char* expected;
    };
    // Both inputs join into one distance, rounded to the nearest semitone with halves away from
    // zero: -63 cents is -100 + 37, so B with +37, and -50 goes down to B with +50. The rest is
    // rounded to whole cents in the same way and left out when zero: 0.4 is hidden, while -0.005
    // semitones is -0.5 cents and shows as -1.
    const Case cases[] = {
        {0, 37, "C major (+37¢)"},   {0, -63, "B major (+37¢)"},
        {1, -50, "D♭ major (-50¢)"}, {0, -50, "B major (+50¢)"},
        {2, 0, "D major"},           {0, 0.4, "C major"},
        {0, 0.5, "C major (+1¢)"},   {-0.005, 0, "C major (-1¢)"},
        {-13, 0, "B major"},         {0, 50, "D♭ major (-50¢)"},
        {12, 1, "C major (+1¢)"},
    };
    const SongKey cMajor(0, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(cMajor.practiceName(c.semitones, c.cents), QString::fromUtf8(c.expected));
    }
    // The cent sign is the single character U+00A2.
    EXPECT_TRUE(cMajor.practiceName(0, 37).endsWith(QStringLiteral("\u00A2)")));
}

TEST(ReferenceTuning, OnlyAFiniteOffsetWithinFiftyCentsCorrects)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> offset;
        std::optional<double> correction;
    };
    // The correction is the offset negated, with both limits of 50 included. NaN fails every
    // ordered comparison, so checking just for values beyond the limits would let it through.
    const Case cases[] = {
        {50, -50},      {-50, 50}, {-12.5, 12.5}, {0, -0.0},          {50.0001, {}},
        {-50.0001, {}}, {inf, {}}, {-inf, {}},    {std::nan(""), {}}, {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset ? *c.offset : -999);
        const ReferenceTuning tuning(c.offset);
        EXPECT_EQ(tuning.correctionCents(), c.correction);
        EXPECT_EQ(tuning.hertz().has_value(), c.correction.has_value());
        if (!c.correction) {
            // Without a usable offset the answer is false even at a fine shift of 0, so an unknown
            // tuning doesn't pass for 440 Hz.
            for (double fine : {-100.0, 0.0, 100.0})
                EXPECT_FALSE(tuning.isAt440(fine));
        }
    }
}

TEST(ReferenceTuning, HertzAndThe440Readout)
{
    EXPECT_EQ(ReferenceTuning(0.0).hertz(0), 440.0);
    // 440 * 2^(12 / 1200) is about 443.06. The argument is in cents and adds to the offset, so -12
    // leads back to 440.
    EXPECT_NEAR(*ReferenceTuning(12.0).hertz(), 443.06, 0.005);
    EXPECT_NEAR(*ReferenceTuning(12.0).hertz(-12), 440.0, 1e-9);
    EXPECT_TRUE(ReferenceTuning(10.0).isAt440(-10));
    EXPECT_FALSE(ReferenceTuning(10.0).isAt440());
    // 440.05 Hz shows as 440.1 (halves away from zero), 439.95 Hz as 440.0.
    const double centsTo = 1200 * std::log2(440.05 / 440);
    const double centsFrom = 1200 * std::log2(439.95 / 440);
    // Both limits lie about 0.197 cents from zero. Stepping a millionth of a cent to either side
    // avoids the exact tie, where floating-point error could tip the result.
    EXPECT_FALSE(ReferenceTuning(centsTo + 1e-6).isAt440());
    EXPECT_TRUE(ReferenceTuning(centsTo - 1e-6).isAt440());
    EXPECT_TRUE(ReferenceTuning(centsFrom + 1e-6).isAt440());
    EXPECT_FALSE(ReferenceTuning(centsFrom - 1e-6).isAt440());
}

TEST(SongKeyEstimate, JsonWritesOnlyPresentMembersAndReadsThemBack)
{
    // Both flags are present and false, so they must be written; dropping a false would make it
    // read back as absent.
    const SongKeyEstimate complete(SongKey(9, true), false, false, ReferenceTuning(-12.5));
    EXPECT_EQ(complete.toJson(),
              parse(R"({"key":{"tonic":9,"minor":true},"tentative":false,"unreadable":false,
                        "tuning":{"offsetCents":-12.5}})"));
    EXPECT_EQ(SongKeyEstimate::fromJson(complete.toJson()), complete);

    SongKeyEstimate unreadable(std::nullopt);
    unreadable.unreadable = true;
    EXPECT_EQ(unreadable.toJson(), parse(R"({"unreadable":true})"));
    EXPECT_EQ(SongKeyEstimate::fromJson(unreadable.toJson()), unreadable);

    // A tuning without an offset becomes an empty object, which keeps it apart from no tuning at
    // all.
    const SongKeyEstimate noOffset(SongKey(2, false), std::nullopt, std::nullopt, ReferenceTuning());
    EXPECT_EQ(noOffset.toJson(), parse(R"({"key":{"tonic":2,"minor":false},"tuning":{}})"));
    EXPECT_EQ(SongKeyEstimate::fromJson(noOffset.toJson()), noOffset);
}

TEST(SongKeyEstimate, MissingAndNullMembersReadAsAbsent)
{
    for (const char* json : {"{}", R"({"key":null,"tentative":null,"unreadable":null,"tuning":null})"}) {
        SCOPED_TRACE(json);
        const auto estimate = SongKeyEstimate::fromJson(parse(json));
        EXPECT_FALSE(estimate.key());
        EXPECT_FALSE(estimate.tentative);
        EXPECT_FALSE(estimate.unreadable);
        EXPECT_FALSE(estimate.tuning);
    }
    // A null offset still leaves a tuning, while a null tuning is absent altogether.
    EXPECT_EQ(SongKeyEstimate::fromJson(parse(R"({"tuning":{"offsetCents":null}})")).tuning,
              ReferenceTuning());
}

TEST(SongKeyEstimate, DamagedRecordsDoNotRead)
{
    // The whole key may be missing, but a key needs both members, each of the right type. Qt's
    // toInt() falls back to 0 for 9.5 or "9", so relying on it would turn a damaged tonic into C.
    for (const char* json : {
             R"({"key":{"tonic":9}})",
             R"({"key":{"minor":true}})",
             R"({"key":{"tonic":"9","minor":true}})",
             R"({"key":{"tonic":9.5,"minor":true}})",
             R"({"key":{"tonic":9,"minor":1}})",
             R"({"key":[9,true]})",
             R"({"tentative":"yes"})",
             R"({"tuning":{"offsetCents":"-12"}})",
         }) {
        SCOPED_TRACE(json);
        EXPECT_THROW(SongKeyEstimate::fromJson(parse(json)), AppError);
    }
}

TEST(SongKeyEstimate, ANonFiniteTuningIsNotWritten)
{
    // The JSON writer would store it as null, which reads back as a different record.
    for (double offset : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // The constructor takes a non-finite offset, so toJson() is where it has to be refused.
        const SongKeyEstimate estimate(SongKey(0, false), std::nullopt, std::nullopt,
                                       ReferenceTuning(offset));
        EXPECT_THROW(estimate.toJson(), AppError);
    }
}

TEST(PracticeKeyReadout, PicksTheFirstMatchingState)
{
    SongKeyEstimate tentativeAMinor(SongKey(9, true), true);
    SongKeyEstimate noKey(std::nullopt);
    SongKeyEstimate unreadable(std::nullopt, std::nullopt, true);
    SongKeyEstimate sureCMajor(SongKey(0, false), false);
    struct Case {
        // An empty optional means there is no result yet; noKey above is a result without a key.
        std::optional<SongKeyEstimate> estimate;
        bool hasAudio;
        double semitones, cents;
        const char* original;
        const char* practice;
    };
    // Order matters where several states fit. A key is shown even without audio. Missing audio
    // comes before an unreadable estimate, and unreadable before no key, since that estimate has
    // no key either. Without a key the shift is ignored and the practice text is a dash.
    const Case cases[] = {
        {tentativeAMinor, true, 1, 20, "Likely A minor", "Likely B♭ minor (+20¢)"},
        {sureCMajor, true, -1, 0, "C major", "B major"},
        {sureCMajor, false, 0, 0, "C major", "C major"},
        {std::nullopt, false, 0, 0, "Open a song", "—"},
        {unreadable, false, 0, 0, "Open a song", "—"},
        {std::nullopt, true, 0, 0, "Detecting…", "—"},
        {unreadable, true, 3, 0, "Couldn’t read audio", "—"},
        {noKey, true, 3, 0, "No clear key", "—"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.original);
        const PracticeKeyReadout readout(c.estimate, c.hasAudio, c.semitones, c.cents);
        EXPECT_EQ(readout.original, QString::fromUtf8(c.original));
        EXPECT_EQ(readout.practice, QString::fromUtf8(c.practice));
    }
}

} // namespace
