/*
 * Checks the tempo estimate, the waveform peaks and the reduction of those peaks to fewer columns.
 * The tests write generated audio, partly converted to MP3, into a temporary folder and compare
 * the result with values worked out separately: a tempo from its lag in blocks, or peaks from a
 * plain reading of the whole file. Because the search works in whole blocks, the expected tempos
 * are those a lag can give, not the tempo the clicks were made with.
 */
#include "audio/TempoAnalysis.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/DecodedLength.h"
#include "support/AudioFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

namespace
{

// Blocks of 512 frames per minute, the unit in which the tempo search works.
double blocksPerMinute(double rate)
{
    return rate / 512 * 60;
}

double tempoForLag(double rate, int lag)
{
    // Rounded to one decimal, as the estimates are, so that both can be compared exactly: 5,625
    // blocks a minute at 48 kHz over a lag of 33 is 170.45…, which gives 170.5.
    return std::round(blocksPerMinute(rate) / lag * 10) / 10;
}

// Gives the code of the error, or 0 when the estimate succeeds. The tempo itself is dropped, so
// this serves only the tests of limits.
int errorCode(const QString& path)
{
    try {
        TempoAnalysis::estimateBPM(path);
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), AppError::gorvaneDomain);
        return error.code();
    }
    return 0;
}

TEST(EstimateBPM, ClickTracksGiveTheirBeatLag)
{
    QTemporaryDir dir;
    struct Case {
        double bpm;
        double rate;
        int lag; // in 512-frame blocks
    };
    const Case cases[] = {
        {120, 44100, 43},  // 5,167.96875 / 43 = 120.185… → 120.2
        {95.5, 44100, 54}, // 95.7
        {60, 44100, 86},   // the longest lag: 60.1
        {170, 48000, 33},  // 170.5: fast results are not halved here
        // The beat alternates between 30 and 31 blocks, so two beats (61) match
        // better than one; the callers' halving rule does not apply to slow results.
        {170, 44100, 61},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.bpm << " BPM at " << c.rate << " Hz");
        const QString path =
            fixtures::write(dir.filePath("click.wav"), fixtures::clickTrack(c.bpm, 20, c.rate, 2, 0.1));
        // A beat at 120 BPM lasts 43.07 blocks at 44.1 kHz, and only whole lags are tried. This is
        // why the answer is 120.2 and not 120.
        EXPECT_EQ(TempoAnalysis::estimateBPM(path), tempoForLag(c.rate, c.lag));
    }
    // A fixed number for the helper itself, since a mistake in tempoForLag() could otherwise go
    // unnoticed in the rows above.
    EXPECT_EQ(tempoForLag(44100, 43), 120.2);
}

TEST(EstimateBPM, ReadsMp3)
{
    QTemporaryDir dir;
    const QString wav =
        fixtures::write(dir.filePath("click.wav"), fixtures::clickTrack(120, 20, 44100, 2, 0.1));
    EXPECT_EQ(TempoAnalysis::estimateBPM(fixtures::toMp3(wav, dir.filePath("click.mp3"))), 120.2);
}

TEST(EstimateBPM, SilenceTiesEveryLagAndKeepsTheFastest)
{
    QTemporaryDir dir;
    for (const double rate : {44100.0, 48000.0}) {
        const QString path =
            fixtures::write(dir.filePath("quiet.wav"), fixtures::silence(int64_t(rate * 3), rate));
        // Silence matches equally well at every lag, so the shortest one wins. It is the number of
        // blocks a minute over 200, cut to a whole number: 25 at 44.1 kHz gives 206.7, and 28 at
        // 48 kHz gives 200.9.
        EXPECT_EQ(TempoAnalysis::estimateBPM(path), rate == 44100 ? 206.7 : 200.9);
    }
}

TEST(EstimateBPM, LengthLimits)
{
    QTemporaryDir dir;
    struct Case {
        int64_t frames;
        int code; // 0 = estimated
    };
    // Both limits are tested from each side. 8,192 frames are still too short, and 8,193 get the
    // other error. 66,048 frames are 129 whole blocks of 512, the first length that is enough at
    // this rate; one frame fewer leaves 128.
    for (const Case c : {Case{8192, 1}, Case{8193, 3}, Case{66047, 3}, Case{66048, 0}}) {
        SCOPED_TRACE(c.frames);
        const QString path =
            fixtures::write(dir.filePath("short.wav"), fixtures::silence(c.frames, 44100, 1));
        EXPECT_EQ(errorCode(path), c.code);
    }
}

TEST(EstimateBPM, ErrorsCarryTheirTexts)
{
    QTemporaryDir dir;
    const QString tooShort = fixtures::write(dir.filePath("a.wav"), fixtures::silence(100));
    const QString notEnough = fixtures::write(dir.filePath("b.wav"), fixtures::silence(20000));
    // 195 blocks, more than the 129 that are enough at 44.1 kHz. Blocks are shorter at 192 kHz,
    // where one beat at 60 BPM spans 375 of them, so the audio needed grows with the sample rate.
    const QString highRate = fixtures::write(dir.filePath("c.wav"), fixtures::silence(100000, 192000, 1));
    struct Case {
        QString path;
        QString text;
    };
    for (const Case& c : {Case{tooShort, "Audio is too short."}, Case{notEnough, "Not enough audio."},
                          Case{highRate, "Not enough audio."}}) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            TempoAnalysis::estimateBPM(c.path);
            ADD_FAILURE() << "no error";
        } catch (const AppError& error) {
            EXPECT_EQ(error.message(), c.text);
        }
    }
    // The file's own failure passes through unchanged.
    EXPECT_THROW(TempoAnalysis::estimateBPM(dir.filePath("missing.wav")), AppError);
}

TEST(EstimateBPM, ReadsOnlyTheFirstNinetySeconds)
{
    // 90 s of silence and then clicks: only the silence may be heard.
    QTemporaryDir dir;
    const double rate = 22050;
    const auto clicks = fixtures::clickTrack(120, 30, rate, 1);
    const auto ninety = int64_t(90 * rate);
    // Shifts the click track by 90 s: frames before that are silent, and later ones are read from
    // the track at their distance from it.
    const auto audio = fixtures::generate(ninety + clicks.frames(), rate, 1, [&](int64_t f, int) {
        return f < ninety ? 0.0f : clicks.at(f - ninety);
    });
    const QString path = fixtures::write(dir.filePath("late.wav"), audio);
    // The tempo silence gives at this rate: 2,583.98 / 200 cut to a lag of 12, or 215.3. Hearing
    // the clicks would bring the result down towards 120.
    EXPECT_EQ(TempoAnalysis::estimateBPM(path), tempoForLag(rate, int(blocksPerMinute(rate) / 200)));
}

// The peaks as their definition states them, from the whole decoded file.
std::vector<float> referencePeaks(const fixtures::Audio& audio, int columns)
{
    std::vector<float> peaks(size_t(columns), 0.0f);
    const int64_t length = audio.frames();
    for (int64_t f = 0; f < length; ++f)
        for (int c = 0; c < audio.channels; ++c) {
            // Multiplied before dividing, in 64 bits, so that the whole-number division loses
            // nothing early. An empty file never gets here, which keeps the length of 0 out of the
            // division.
            const size_t column = size_t(f * columns / length);
            peaks[column] = std::max(peaks[column], std::fabs(audio.at(f, c)));
        }
    return peaks;
}

TEST(MakeWaveform, EveryFrameLandsInExactlyOneColumn)
{
    QTemporaryDir dir;
    struct Case {
        int64_t frames;
        int columns;
        int channels;
    };
    // Odd lengths across several 8,192-frame reads, column counts that do not
    // divide them, and more columns than frames.
    for (const Case c : {Case{3 * 8192 + 17, 1000, 2}, Case{8192, 8192, 1}, Case{10, 4, 2}, Case{3, 8, 1},
                         Case{40001, 65536, 2}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.columns << " columns");
        // A different loudness for every frame, negative on the second channel,
        // so a frame in the wrong column or channel shows up.
        const auto audio = fixtures::generate(c.frames, 44100, c.channels, [&](int64_t f, int ch) {
            // The multiplier is a prime that divides none of the lengths used, so the remainders
            // are all different. Adding 1 keeps every value above 0, so that a frame left out
            // cannot pass for silence.
            const float v = float((f * 7919) % c.frames + 1) / float(c.frames + 1);
            return ch == 0 ? v * 0.5f : -v;
        });
        const QString path = fixtures::write(dir.filePath("peaks.wav"), audio);
        // The reference is built from the samples as stored, because writing the file may round
        // the generated ones and the peaks are compared exactly.
        const auto written = fixtures::read(path);
        const auto waveform = TempoAnalysis::makeWaveform(path, c.columns);
        EXPECT_EQ(waveform.peaks, referencePeaks(written, c.columns));
        EXPECT_DOUBLE_EQ(waveform.durationSeconds, double(c.frames) / 44100);
    }
}

TEST(MakeWaveform, ColumnsNoFrameReachesStayZero)
{
    QTemporaryDir dir;
    const auto audio = fixtures::generate(3, 48000, 1, [](int64_t, int) { return 0.5f; });
    const auto waveform = TempoAnalysis::makeWaveform(fixtures::write(dir.filePath("three.wav"), audio), 8);
    // Frame f goes to column f × 8 / 3: columns 0, 2 and 5.
    const std::vector<float> expected{0.5f, 0, 0.5f, 0, 0, 0.5f, 0, 0};
    EXPECT_EQ(waveform.peaks, expected);
}

TEST(MakeWaveform, EmptyFileGivesZerosAndNoDuration)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("empty.wav"), fixtures::silence(0));
    const auto waveform = TempoAnalysis::makeWaveform(path, 16);
    // The number of columns asked for is kept even though there is no frame to put in them.
    EXPECT_EQ(waveform.peaks, std::vector<float>(16, 0.0f));
    EXPECT_EQ(waveform.durationSeconds, 0);
}

TEST(MakeWaveform, ReadsMp3)
{
    QTemporaryDir dir;
    const QString wav = fixtures::write(dir.filePath("s.wav"), fixtures::sine(440, 2, 44100, 2, 0.5f));
    const auto waveform = TempoAnalysis::makeWaveform(fixtures::toMp3(wav, dir.filePath("s.mp3")), 64);
    EXPECT_NEAR(waveform.durationSeconds, 2.0, 0.1);
    // The first and last columns are left out, since MP3 encoding adds silence and blurs the sound
    // at both ends.
    for (size_t c = 2; c < 60; ++c)
        EXPECT_NEAR(waveform.peaks[c], 0.5f, 0.05f) << c;
}

// An MP3 cut off after a few percent keeps the header of the whole song: it is drawn
// at the length that plays, every column holding sound.
TEST(MakeWaveform, ACutMp3IsDrawnAtTheLengthThatPlays)
{
    QTemporaryDir dir;
    const QString wav = fixtures::write(dir.filePath("s.wav"), fixtures::sine(440, 10, 44100, 2, 0.5f));
    const QString mp3 = fixtures::toMp3(wav, dir.filePath("s.mp3"));
    QFile cut(mp3);
    // A twentieth of the file holds about half a second of the 10 s.
    ASSERT_TRUE(cut.resize(cut.size() / 20));
    // Makes sure the cut file still shows the problem: without a header that claims the full
    // length, the checks below would prove nothing.
    ASSERT_GT(AudioFile::openForReading(mp3).durationSeconds(), 9) << "the header still promises 10 s";
    const double plays = DecodedLength::of(mp3).seconds();
    ASSERT_LT(plays, 1);

    const auto waveform = TempoAnalysis::makeWaveform(mp3, 64);
    EXPECT_NEAR(waveform.durationSeconds, plays, 0.001);
    // Spread over the 10 s of the header, the sound would fill only about the first three of the
    // 64 columns, and all those checked here would be zero.
    for (size_t c = 4; c < 60; ++c)
        EXPECT_NEAR(waveform.peaks[c], 0.5f, 0.05f) << c;
}

TEST(MakeWaveform, FailuresAndCancellation)
{
    QTemporaryDir dir;
    EXPECT_THROW(TempoAnalysis::makeWaveform(dir.filePath("missing.wav"), 16), AppError);

    const QString path = fixtures::write(dir.filePath("s.wav"), fixtures::sine(440, 1));
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on how fast the file is read.
    stop.request_stop();
    try {
        TempoAnalysis::makeWaveform(path, 16, stop.get_token());
        ADD_FAILURE() << "a cancelled read returned";
    } catch (const AppError& error) {
        // Cancelling uses the same exception type as a failure, and callers can tell the two apart
        // only by asking the error.
        EXPECT_TRUE(error.isCancellation());
    }
}

TEST(ReducePeaks, KeepsTheLargestOfEachGroup)
{
    struct Case {
        std::vector<float> peaks;
        int factor;
        std::vector<float> expected;
    };
    // Five peaks by two give three groups, the last holding a single peak. A factor of 0 or 1
    // returns the peaks as they are, so 0 never becomes a group size.
    const std::vector<Case> cases{
        {{0.1f, 0.5f, 0.2f, 0.4f, 0.3f}, 2, {0.5f, 0.4f, 0.3f}}, // short last group
        {{0.1f, 0.5f, 0.2f}, 7, {0.5f}},                         // factor beyond the size
        {{0.1f, 0.5f, 0.2f}, 1, {0.1f, 0.5f, 0.2f}},
        {{0.1f, 0.5f, 0.2f}, 0, {0.1f, 0.5f, 0.2f}},
        {{}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peaks.size() << " by " << c.factor);
        EXPECT_EQ(TempoAnalysis::reducePeaks(c.peaks, c.factor), c.expected);
    }

    // 2,097,152 peaks by 32 make exactly 65,536 groups. The only peak sits at the very end, where
    // a group count or bound that is off by one would lose it.
    std::vector<float> song(size_t(1) << 21, 0.0f);
    song.back() = 1;
    const auto overview = TempoAnalysis::reducePeaks(song, 32);
    ASSERT_EQ(overview.size(), 65536u);
    EXPECT_EQ(overview.back(), 1);
}

} // namespace
