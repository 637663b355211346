/*
 * Checks how a song's key and tuning are estimated, at two levels. Some tests synthesise audio,
 * write it to a temporary folder and pass the paths to the static estimate(), so reading,
 * windowing and scoring run together. Others fill an analyzer by hand, through add() or by setting
 * its counters and histograms, and then read a counter or call the member estimate(). The window
 * layout is checked without audio through planWindows(). An absent part of an estimate and a part
 * holding false are different outcomes here.
 */
#include "audio/SongKeyAnalyzer.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

namespace
{

std::string describe(const SongKeyEstimate& estimate)
{
    std::string text = estimate.key() ? estimate.key()->name(0).toStdString() : "no key";
    // The outer test asks whether the flag is present, the inner one for its value. An absent flag
    // adds nothing, a present false adds "sure".
    if (estimate.tentative)
        text += *estimate.tentative ? ", tentative" : ", sure";
    if (estimate.unreadable)
        text += ", unreadable";
    if (estimate.tuning)
        text += estimate.tuning->offsetCents ? ", " + std::to_string(*estimate.tuning->offsetCents) + " cents"
                                             : ", tuning without offset";
    return text;
}

TEST(SongKeyAnalyzer, FindsTheKeyAndTuningOfHarmonicMusic)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        int tonic;
        bool minor;
        double cents;
        bool melody; // else a sustained chord
        double rate;
        bool mp3;
    };
    // Tonics count semitones up from C, so 4 is E, 6 is F♯ and 9 is A.
    const Case cases[] = {
        {"C major chord", 0, false, 0, false, 44100, false},
        {"A minor chord", 9, true, 0, false, 44100, false},
        {"E minor chord, 30 cents flat", 4, true, -30, false, 44100, false},
        {"F♯ major melody, 12 cents sharp", 6, false, 12, true, 44100, false},
        {"E♭ minor melody at 48 kHz, 30 cents flat", 3, true, -30, true, 48000, false},
        {"D major melody at 22.05 kHz", 2, false, 0, true, 22050, false},
        {"G major melody from MP3, 12 cents sharp", 7, false, 12, true, 44100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audio = c.melody ? fixtures::scaleMelody(c.tonic, c.minor, c.cents, 6, c.rate)
                                    : fixtures::chord(c.tonic, c.minor, c.cents, 6, c.rate);
        QString path = fixtures::write(dir.filePath("song.wav"), audio);
        // The MP3 is made from the WAV just written, so the write has to come first.
        if (c.mp3)
            path = fixtures::toMp3(path, dir.filePath("song.mp3"));
        const SongKeyEstimate estimate = SongKeyAnalyzer::estimate({path});
        SCOPED_TRACE(describe(estimate));
        EXPECT_EQ(estimate.key(), SongKey(c.tonic, c.minor));
        // Comparing the optional with false needs a flag that is present and false, so a missing
        // one fails too.
        EXPECT_EQ(estimate.tentative, false);
        EXPECT_FALSE(estimate.unreadable.has_value());
        // Both levels must hold before the dereference below. A failed ASSERT leaves the whole
        // test, so the remaining cases don't run.
        ASSERT_TRUE(estimate.tuning && estimate.tuning->offsetCents);
        EXPECT_NEAR(*estimate.tuning->offsetCents, c.cents, 1.0);
    }
}

TEST(SongKeyAnalyzer, AudioWithoutAKeyStillGivesATuning)
{
    QTemporaryDir dir;
    // A steady sine is one pitch class only: no key, but a clear tuning.
    const SongKeyEstimate sine =
        SongKeyAnalyzer::estimate({fixtures::write(dir.filePath("sine.wav"), fixtures::sine(440, 6))});
    SCOPED_TRACE(describe(sine));
    EXPECT_FALSE(sine.key().has_value());
    // Without a key there is nothing to be tentative about, so the flag is absent rather than
    // false.
    EXPECT_FALSE(sine.tentative.has_value());
    EXPECT_FALSE(sine.unreadable.has_value());
    ASSERT_TRUE(sine.tuning && sine.tuning->offsetCents);
    EXPECT_NEAR(*sine.tuning->offsetCents, 0, 1.0);

    // Silence is read but gives no evidence at all.
    const SongKeyEstimate quiet =
        SongKeyAnalyzer::estimate({fixtures::write(dir.filePath("quiet.wav"), fixtures::silence(200000))});
    SCOPED_TRACE(describe(quiet));
    // The tuning is present but has no offset. In the unreadable result the tuning itself is
    // absent.
    EXPECT_EQ(quiet, SongKeyEstimate(std::nullopt, std::nullopt, std::nullopt, ReferenceTuning()));
}

TEST(SongKeyAnalyzer, NothingReadableIsMarkedUnreadable)
{
    QTemporaryDir dir;
    const QString text = fixtures::notAudio(dir.filePath("notes.wav"));
    // A hundredth of a second at 800000 Hz is 8000 frames, so the file does hold sound and the
    // rate is what rules it out.
    const QString tooFast = fixtures::write(dir.filePath("fast.wav"), fixtures::sine(440, 0.01, 800000, 1));
    const QString empty = fixtures::write(dir.filePath("empty.wav"), fixtures::silence(0));

    const SongKeyEstimate unreadable(std::nullopt, std::nullopt, true, std::nullopt);
    // The first list has no files at all, the second has four that fail in different ways. Both
    // must give the same result.
    const std::vector<QStringList> lists{{}, {dir.filePath("missing.wav"), text, tooFast, empty}};
    for (const QStringList& files : lists) {
        SCOPED_TRACE(files.join(", ").toStdString());
        EXPECT_EQ(SongKeyAnalyzer::estimate(files), unreadable);
    }

    // The highest rate accepted is still read.
    const QString fastest =
        fixtures::write(dir.filePath("fastest.wav"), fixtures::sine(440, 0.01, 768000, 1));
    EXPECT_FALSE(SongKeyAnalyzer::estimate({fastest}).unreadable.has_value());
}

TEST(SongKeyAnalyzer, CancellationGivesAnEmptyEstimate)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("chord.wav"), fixtures::chord(0, false, 0, 2));
    std::stop_source stop;
    // The stop is requested before the call, so the outcome doesn't depend on timing.
    stop.request_stop();
    // A cancelled run leaves unreadable unset, which keeps it apart from a run that found nothing
    // to read.
    EXPECT_EQ(SongKeyAnalyzer::estimate({path}, stop.get_token()), SongKeyEstimate(std::nullopt));
}

TEST(SongKeyAnalyzer, WindowsSpreadEvenlyOverTheFile)
{
    struct Case {
        double rate;
        int64_t frames;
        int decimation;
        std::vector<int64_t> starts; // empty: check only the count and the ends
        size_t count;
    };
    const int64_t span = 8192 * 4;
    // The expected factors equal rate / 11025 rounded to the nearest whole number: 96000 / 11025
    // is about 8.7, giving 9. Neighbouring windows overlap by half, so 3 spans hold (3 - 1) * 2 +
    // 1 = 5 windows. At that spacing three minutes would need over 480.
    const Case cases[] = {
        {44100, span, 4, {0}, 1},
        {44100, 100, 4, {0}, 1},
        {44100, 3 * span, 4, {0, span / 2, span, 3 * span / 2, 2 * span}, 5},
        {44100, 180 * 44100, 4, {}, 72}, // three minutes: the window count is capped
        {48000, 3 * 8192 * 4, 4, {0, 16384, 32768, 49152, 65536}, 5},
        {96000, 8192 * 9, 9, {0}, 1},
        {22050, 8192 * 2, 2, {0}, 1},
        {16000, 8192, 1, {0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << " Hz");
        const auto plan = SongKeyAnalyzer::planWindows(c.rate, c.frames);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->decimation, c.decimation);
        EXPECT_EQ(plan->spanFrames, 8192 * c.decimation);
        EXPECT_DOUBLE_EQ(plan->analysisRate, c.rate / c.decimation);
        // A wrong count stops the test here, so front() and back() below have elements to read.
        ASSERT_EQ(plan->starts.size(), c.count);
        if (!c.starts.empty()) {
            EXPECT_EQ(plan->starts, c.starts);
        }
        EXPECT_EQ(plan->starts.front(), 0);
        // The last window ends on the last frame: with 3 spans it starts at 2 spans. With 100
        // frames the difference is negative and the start is held at 0.
        EXPECT_EQ(plan->starts.back(), std::max<int64_t>(0, c.frames - plan->spanFrames));
    }
    EXPECT_DOUBLE_EQ(SongKeyAnalyzer::planWindows(48000, 1)->analysisRate, 12000);

    for (const auto& [rate, frames] :
         {std::pair{800000.0, int64_t(1000)}, std::pair{44100.0, int64_t(0)}, std::pair{0.0, int64_t(1000)}})
        EXPECT_FALSE(SongKeyAnalyzer::planWindows(rate, frames).has_value()) << rate << " Hz, " << frames;
}

TEST(SongKeyAnalyzer, EachOfTheFirstTwoChannelsIsAWindowOfItsOwn)
{
    QTemporaryDir dir;
    const auto mono = fixtures::chord(9, true, 0, 3, 44100, 1);
    for (const int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        // Each channel gets the same signal, so the count of tonal windows depends on the number
        // of channels alone.
        const auto audio =
            fixtures::generate(mono.frames(), 44100, channels, [&](int64_t f, int) { return mono.at(f); });
        const QString path = fixtures::write(dir.filePath("chord.wav"), audio);
        SongKeyAnalyzer analyzer;
        ASSERT_EQ(analyzer.addFile(path), SongKeyAnalyzer::FileResult::read);
        const size_t windows = SongKeyAnalyzer::planWindows(44100, mono.frames())->starts.size();
        EXPECT_EQ(analyzer.tonalWindows, int(windows) * std::min(channels, 2));
    }
}

TEST(SongKeyAnalyzer, IgnoresWindowsOfTheWrongShape)
{
    const auto tone = fixtures::chord(0, false, 0, 1, 11025, 1);
    std::vector<double> samples(8192);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = tone.samples[i];

    SongKeyAnalyzer analyzer;
    // One sample short, then a zero rate, then a negative one: each call must leave the count
    // alone.
    analyzer.add(std::span(samples).first(8191), 11025);
    analyzer.add(samples, 0);
    analyzer.add(samples, -11025);
    EXPECT_EQ(analyzer.tonalWindows, 0);
    // The same samples at a valid rate do count, so the rejections above came from length and
    // rate, not from the sound.
    analyzer.add(samples, 11025);
    EXPECT_EQ(analyzer.tonalWindows, 1);
}

TEST(SongKeyAnalyzer, TuningComesFromAClearSingleClusterOnly)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> bins; // one-cent bin, evidence
        int windows;
        std::optional<double> offset;
    };
    // The offset is an evidence-weighted mean on a circle of 100 bins. Bins 12 and 13 give (12 *
    // 2.1 + 13 * 0.9) / 3 = 12.3. Bin 99 counts as -1, so with bin 0 it averages to -0.5, where a
    // plain mean would give 49.5. A second cluster blocks the offset at 2.4 / 3 = 0.8 of the
    // first, but not at 2.2 / 3, about 0.73.
    const Case cases[] = {
        {"centred on a bin", {{12, 3}}, 3, 12.0},
        {"between two bins", {{12, 2.1}, {13, 0.9}}, 3, 12.3},
        {"across the wrap", {{99, 1.5}, {0, 1.5}}, 3, -0.5},
        {"exactly half way is flat", {{50, 3}}, 3, -50.0},
        {"too few windows", {{12, 3}}, 2, std::nullopt},
        {"too weak", {{12, 0.7}}, 3, std::nullopt},
        {"two clusters far apart", {{12, 3}, {62, 2.4}}, 3, std::nullopt},
        {"a smaller second cluster is fine", {{12, 3}, {62, 2.2}}, 3, 12.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongKeyAnalyzer analyzer;
        for (const auto& [bin, evidence] : c.bins)
            analyzer.tuningHistogram[size_t(bin)] = evidence;
        analyzer.tuningWindows = c.windows;
        const SongKeyEstimate estimate = analyzer.estimate();
        ASSERT_TRUE(estimate.tuning.has_value());
        ASSERT_EQ(estimate.tuning->offsetCents.has_value(), c.offset.has_value());
        if (c.offset) {
            EXPECT_NEAR(*estimate.tuning->offsetCents, *c.offset, 1e-9);
        }
        // No pitch energy was added, and a clear tuning alone doesn't produce a key.
        EXPECT_FALSE(estimate.key().has_value());
    }
}

// Evidence laid straight onto the pitch grid: the weights of a key's profile on the
// notes of its scale, shared out over bins `offset` tenths of a semitone off the grid.
SongKeyAnalyzer scaleEvidence(int tonic, bool minor, int windows,
                              std::vector<std::pair<int, double>> offsetShares = {{0, 1.0}})
{
    const double majorWeights[12] = {6.35, 0, 3.48, 0, 4.38, 4.09, 0, 5.19, 0, 3.66, 0, 2.88};
    const double minorWeights[12] = {6.33, 0, 3.52, 5.38, 0, 3.53, 0, 4.75, 3.98, 0, 3.34, 0};
    SongKeyAnalyzer analyzer;
    for (int n = 0; n < 12; ++n)
        for (const auto& [offset, share] : offsetShares) {
            // Ten bins per semitone make 120 per octave. Adding 120 before the last remainder
            // keeps a negative offset in range: offset -1 from bin 0 gives 119.
            const int bin = (((tonic + n) % 12) * 10 + offset + 120) % 120;
            // The product is already a double when windows comes in, so 5 windows scale by 0.5.
            // Grouping windows / 10 first would give integer 0.
            analyzer.pitchEnergy[size_t(bin)] +=
                (minor ? minorWeights : majorWeights)[n] * share * windows / 10;
        }
    // The window count isn't derived from the energy, so it has to be set to match.
    analyzer.tonalWindows = windows;
    return analyzer;
}

TEST(SongKeyAnalyzer, KeyGatesAndTheTentativeFlag)
{
    struct Case {
        const char* name;
        SongKeyAnalyzer analyzer;
        std::optional<SongKey> key;
        std::optional<bool> tentative;
    };
    // The evidence per window is the same in the first four rows apart from key, so the count
    // decides: 2 gives no key, 5 a tentative one, 40 a sure one. In the last row the tonic D falls
    // in bins 25 and 24, on average 4.75 tenths above the grid and just short of half way to the
    // next semitone.
    const Case cases[] = {
        {"ample evidence", scaleEvidence(2, false, 40), SongKey(2, false), false},
        {"ample minor evidence", scaleEvidence(4, true, 40), SongKey(4, true), false},
        {"two windows are too few", scaleEvidence(2, false, 2), std::nullopt, std::nullopt},
        {"five windows give only a guess", scaleEvidence(2, false, 5), SongKey(2, false), true},
        // About 0.47 semitones off the grid: still D major, but only a guess.
        {"a grid almost half a semitone off", scaleEvidence(2, false, 40, {{5, 0.75}, {4, 0.25}}),
         SongKey(2, false), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SongKeyEstimate estimate = c.analyzer.estimate();
        SCOPED_TRACE(describe(estimate));
        EXPECT_EQ(estimate.key(), c.key);
        EXPECT_EQ(estimate.tentative, c.tentative);
        EXPECT_FALSE(estimate.unreadable.has_value());
    }
}

} // namespace
