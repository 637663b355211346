/*
 * Checks how the model behind stem separation settles a set's key, tempo, layout and lane
 * overviews. The first tests call its static functions with tables of cases, which pins down the
 * merge and tempo rules without audio. The fixture's tests drive a whole model: they adopt a
 * practice record or none, register generated WAV files, then let the Qt event loop turn until the
 * results of the analysis arrive. Those results come after the call that started them, so the
 * tests wait on a condition before they look.
 */
#include "separation/StemSeparationModel.h"
#include "audio/StemMixerHarness.h"
#include "support/AudioFixtures.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

// Serves only as input below: NaN is unequal even to itself, so it could not stand as an expected
// value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Keeps two kinds of absence apart: without withTuning there is no ReferenceTuning at all, while
// an empty tuningCents gives a tuning that carries no offset. The tables below need both.
SongKeyEstimate estimate(std::optional<SongKey> key, std::optional<double> tuningCents,
                         bool withTuning = true, std::optional<bool> tentative = std::nullopt)
{
    return SongKeyEstimate(key, tentative, std::nullopt,
                           withTuning ? std::optional<ReferenceTuning>(ReferenceTuning(tuningCents))
                                      : std::nullopt);
}

TEST(StemSeparationKey, AFinishedEstimateMergesWithTheKeyTheSetHad)
{
    const SongKeyEstimate found = estimate(SongKey(7, false), 5.0, true, false);
    const SongKeyEstimate foundNoTuning = estimate(SongKey(7, false), std::nullopt, false);
    struct Case {
        const char* what;
        std::optional<SongKeyEstimate> previous;
        SongKeyEstimate estimated;
        SongKeyEstimate expected;
    };
    // Key and tuning merge separately, and the tentative flag travels with the key. In the second
    // row key 2 and its flag true stay while 5 cents come from the new estimate; in the fourth,
    // key 7 and its flag false are taken while -12 cents stay. An earlier offset of 60 cents is
    // not usable, so there the new tuning wins.
    const Case cases[] = {
        {"no earlier estimate: the new one whole", std::nullopt, found, found},
        {"earlier key, no tuning: key kept, tuning taken",
         estimate(SongKey(2, true), std::nullopt, false, true), found,
         estimate(SongKey(2, true), 5.0, true, true)},
        {"earlier key, new estimate without tuning: a tuning with no offset",
         estimate(SongKey(2, true), std::nullopt, false), foundNoTuning,
         estimate(SongKey(2, true), std::nullopt, true)},
        {"no earlier key, a usable tuning: key taken, tuning kept", estimate(std::nullopt, -12.0), found,
         estimate(SongKey(7, false), -12.0, true, false)},
        {"no earlier key, tuning beyond 50 cents: both taken", estimate(std::nullopt, 60.0), found, found},
        {"no earlier key, tuning without offset: the new one's (none)", estimate(std::nullopt, std::nullopt),
         foundNoTuning, foundNoTuning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(StemSeparationModel::mergedKey(c.previous, c.estimated), c.expected);
    }
}

TEST(StemSeparationKey, OnlyASetWithAKeyAndAUsableTuningSkipsTheEstimate)
{
    // The estimate is skipped only when both halves are there: a key, and a tuning whose offset is
    // a number within 50 cents.
    EXPECT_TRUE(StemSeparationModel::needsKeyEstimate(std::nullopt));
    EXPECT_TRUE(StemSeparationModel::needsKeyEstimate(estimate(std::nullopt, 20.0)));
    EXPECT_TRUE(StemSeparationModel::needsKeyEstimate(estimate(SongKey(0, false), std::nullopt, false)));
    EXPECT_TRUE(StemSeparationModel::needsKeyEstimate(estimate(SongKey(0, false), std::nullopt)));
    EXPECT_TRUE(StemSeparationModel::needsKeyEstimate(estimate(SongKey(0, false), 50.5)));
    // NaN compares false with every limit, so a plain test for an offset above 50 would let it
    // through as usable.
    EXPECT_TRUE(StemSeparationModel::needsKeyEstimate(estimate(SongKey(0, false), nan)));
    EXPECT_FALSE(StemSeparationModel::needsKeyEstimate(estimate(SongKey(0, false), 20.0)));
}

TEST(StemSeparationTempo, ADrumsEstimateKeepsThePracticeRatio)
{
    struct Case {
        double estimate, original, target;
        // The pair holds the new original tempo first and the new target tempo second.
        std::optional<std::pair<double, double>> expected;
    };
    // The target keeps its ratio to the original: 172 is halved to 86, and 96 / 120 = 0.8 gives a
    // target of 86 × 0.8 = 68.8. An original of 110 rather than 120, the tempo of a model without
    // a record, counts as the user's own and blocks the estimate, as do zero, negative and
    // non-finite values.
    const Case cases[] = {
        {172, 120, 120, std::pair{86.0, 86.0}},     // double time halved
        {172, 120, 96, std::pair{86.0, 68.8}},      // 80 % stays 80 %
        {160, 120, 120, std::pair{80.0, 80.0}},     // the halving starts at 160
        {159.9, 120, 120, std::pair{159.9, 159.9}}, // below it the estimate is used as it is
        {100, 110, 110, std::nullopt},              // the user set a tempo meanwhile
        {0, 120, 120, std::nullopt},
        {-3, 120, 120, std::nullopt},
        {nan, 120, 120, std::nullopt},
        {std::numeric_limits<double>::infinity(), 120, 120, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.estimate);
        const auto tempo = StemSeparationModel::tempoFromEstimate(c.estimate, c.original, c.target);
        // Stops the test on a mismatch, so the expected pair is never read when it is empty.
        ASSERT_EQ(tempo.has_value(), c.expected.has_value());
        if (tempo) {
            EXPECT_DOUBLE_EQ(tempo->first, c.expected->first);
            EXPECT_DOUBLE_EQ(tempo->second, c.expected->second);
        }
    }
}

class StemSeparationModelTest : public ::testing::Test
{
protected:
    // The saved layout outlives the model, so the entry is removed here; otherwise the next test
    // would start with this one's choice.
    void TearDown() override { QSettings().remove(QStringLiteral("Quillmarsh.StemLayout.v1")); }

    QString wav(const QString& name, const fixtures::Audio& audio)
    {
        return fixtures::write(dir.filePath(name), audio);
    }

    QTemporaryDir dir;
};

TEST_F(StemSeparationModelTest, StartsWithTheSavedLayoutAndStoresEveryLayoutChange)
{
    QSettings().setValue(QStringLiteral("Quillmarsh.StemLayout.v1"), QStringLiteral("six"));
    StemSeparationModel model(manualEngineFactory());
    EXPECT_EQ(model.layout(), StemLayout::six);
    EXPECT_EQ(model.names(), StemLayout::sixNames());
    EXPECT_EQ(model.message(), "Cloud GPU ready. Configure RunPod once, then separate a loaded song.");
    EXPECT_TRUE(model.useMP3());
    EXPECT_FALSE(model.showsStemRows());
    EXPECT_EQ(model.downloadStatus("vocals"), "Pending");

    model.setLayout(StemLayout::fast4);
    EXPECT_EQ(QSettings().value(QStringLiteral("Quillmarsh.StemLayout.v1")).toString(), "fast4");
    EXPECT_EQ(model.names(), StemLayout::sixNames()); // the next run takes the new names
}

TEST_F(StemSeparationModelTest, AdoptingAPracticeRecordSetsTheKeyTempoAndPassage)
{
    StemSeparationModel model(manualEngineFactory());
    const SongKeyEstimate key = estimate(SongKey(9, true), 20.0);
    model.usePractice(StemPractice("7C1F7B56-0D39-4A0B-9C1B-2B0F3B4C5D6E-Song.mp3",
                                   StemPractice::Range{12.5, 47.25}, 100, 80, -2, 15, key,
                                   "/music/Song.mp3"));
    EXPECT_EQ(model.mixKey(), key);
    EXPECT_EQ(model.passageDescription(), "0:12.50 – 0:47.25");
    EXPECT_EQ(model.mixSongName(), "Song.mp3");
    EXPECT_EQ(model.songPath(), "/music/Song.mp3");
    EXPECT_EQ(model.mixer().originalBPM(), 100);
    EXPECT_EQ(model.mixer().targetBPM(), 80);
    EXPECT_EQ(model.mixer().semitones(), -2);
    EXPECT_EQ(model.mixer().fineCents(), 15);

    model.usePractice(std::nullopt);
    EXPECT_FALSE(model.mixKey());
    EXPECT_EQ(model.passageDescription(), "");
    EXPECT_FALSE(model.mixSongName());
    EXPECT_FALSE(model.songPath());
    EXPECT_EQ(model.mixer().originalBPM(), 120);
    EXPECT_EQ(model.mixer().targetBPM(), 120);
    EXPECT_EQ(model.mixer().semitones(), 0);
    EXPECT_EQ(model.mixer().fineCents(), 0);
}

TEST_F(StemSeparationModelTest, CompletingASetWithoutARecordEstimatesKeyAndTempoAndReadsEveryLane)
{
    // The drums hold the only tonal audio: were they analysed, a key would be found.
    const QString quiet = wav("quiet.wav", fixtures::silence(44100 * 8));
    const QString drums = wav("drums.wav", fixtures::chord(0, false, 0, 8));
    StemSeparationModel model(manualEngineFactory());
    model.usePractice(std::nullopt);
    for (const QString name : {"vocals", "bass", "drums", "other"})
        model.registerStem(name == "drums" ? drums : quiet, name);
    EXPECT_TRUE(model.showsStemRows());
    EXPECT_EQ(model.stemFiles().size(), 4);
    EXPECT_TRUE(model.mixer().trackErrors().isEmpty());

    // Key and overviews come back separately, so the wait is for both; the 20000 ms are an upper
    // limit, not a fixed delay.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return model.mixKey().has_value() && model.overviews().size() == 4; }, 20000));
    // The outer optional says that an estimate has arrived, the inner one that it found no key in
    // the three silent lanes.
    EXPECT_FALSE(model.mixKey()->key().has_value());
    const StemOverview& lane = model.overviews().value("drums");
    EXPECT_EQ(lane.peaks.size(), size_t(StemOverview::columns));
    EXPECT_DOUBLE_EQ(lane.duration, 8.0);
    EXPECT_GT(*std::max_element(lane.peaks.begin(), lane.peaks.end()), 0.1f);
    EXPECT_TRUE(model.waveformErrors().isEmpty());
}

TEST_F(StemSeparationModelTest, TheDrumsTempoReplacesOnlyAnUntouchedTempo)
{
    const QString drums = wav("drums.wav", fixtures::clickTrack(172, 20));
    {
        StemSeparationModel model(manualEngineFactory());
        model.usePractice(std::nullopt);
        model.mixer().setTargetBPM(96); // the user plays at 80 %
        model.registerStem(drums, "drums");
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.mixer().originalBPM() != 120; }, 20000));
        // The estimate of 172 is halved to 86. Its exact value depends on the audio analysis,
        // hence the tolerance of 1, whereas the ratio 96 / 120 = 0.8 is plain arithmetic and is
        // held to 1e-9.
        EXPECT_NEAR(model.mixer().originalBPM(), 86, 1.0);
        EXPECT_NEAR(model.mixer().targetBPM() / model.mixer().originalBPM(), 0.8, 1e-9);
    }
    {
        StemSeparationModel model(manualEngineFactory());
        model.usePractice(std::nullopt);
        model.registerStem(drums, "drums");
        model.mixer().setOriginalBPM(100); // before the estimate comes back
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.overviews().contains("drums"); }, 20000));
        // The overview's arrival does not show that the tempo estimate is back too, so this leaves
        // time for a late one to show itself.
        QTest::qWait(300);
        EXPECT_EQ(model.mixer().originalBPM(), 100);
    }
}

TEST_F(StemSeparationModelTest, ASetWithAUsableKeyKeepsItAndItsTempo)
{
    const QString tone = wav("tone.wav", fixtures::chord(0, false, 0, 4));
    const QString clicks = wav("clicks.wav", fixtures::clickTrack(90, 10));
    const SongKeyEstimate key = estimate(SongKey(9, true), 20.0);
    StemSeparationModel model(manualEngineFactory());
    // 20 cents is a usable offset, so the set needs no key estimate. The tempo of 140 is not the
    // default 120, so the 90 of the click track must not replace it.
    model.usePractice(StemPractice("Song.wav", std::nullopt, 140, 140, 0, 0, key));
    for (const QString name : {"vocals", "bass", "drums", "other"})
        model.registerStem(name == "drums" ? clicks : tone, name);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.overviews().size() == 4; }, 20000));
    // The key and tempo estimates come back after the overviews.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return model.mixKey() == key && model.mixer().originalBPM() == 140; }, 20000));
    EXPECT_EQ(model.mixKey(), key);
    EXPECT_EQ(model.mixer().originalBPM(), 140);
}

TEST_F(StemSeparationModelTest, ResultsForAReplacedOrRemovedStemAreDropped)
{
    // The lengths of 6 and 1 seconds tell the two results apart: a duration of 1.0 further down
    // means that the second file's overview is the one kept.
    const QString longer = wav("long.wav", fixtures::sine(220, 6));
    const QString shorter = wav("short.wav", fixtures::sine(220, 1));
    const QString junk = fixtures::notAudio(dir.filePath("junk.wav"));
    StemSeparationModel model(manualEngineFactory());
    model.usePractice(std::nullopt);

    model.registerStem(longer, "vocals");
    model.registerStem(shorter, "vocals"); // replaces the first before its overview is back
    model.registerStem(junk, "bass");
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.overviews().contains("vocals"); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model.waveformErrors().contains("bass"); }, 20000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.mixer().trackErrors().contains("bass"); }, 20000));
    EXPECT_DOUBLE_EQ(model.overviews().value("vocals").duration, 1.0);
    EXPECT_EQ(model.stemFiles().value("bass"), junk); // registration goes on regardless

    model.registerStem(longer, "drums");
    model.resetSet();
    // Nothing was waited for between registering the drums and the reset. Half a second lets their
    // result come in, and it must find no place in the empty set.
    QTest::qWait(500);
    EXPECT_TRUE(model.overviews().isEmpty());
    EXPECT_TRUE(model.waveformErrors().isEmpty());
    EXPECT_TRUE(model.stemFiles().isEmpty());
    EXPECT_FALSE(model.showsStemRows());
}

} // namespace
