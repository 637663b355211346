/*
 * Exercises offline rendering of songs and stems by generating short signals, writing them to a
 * temporary folder, rendering them and measuring the file that comes out. The measurements are
 * frame counts, formats and three readings taken from the samples: pitch from zero crossings, peak
 * level, and the first frame above a threshold. A song render is expected to take the given device
 * format, or its own rate in stereo, and to end in a two-second tail. A stem render is expected to
 * keep its source's rate and channel count and to have no tail. Rate limits and length arithmetic
 * are also checked directly, since the expected frame counts rest on them.
 */
#include "audio/TempoAudioRenderer.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "support/AudioFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace
{

using TempoAudioRenderer::render;
using TempoAudioRenderer::renderStem;

// Frequency of channel 0 from its rising zero crossings between two frames.
double frequencyOf(const fixtures::Audio& audio, int64_t from, int64_t to)
{
    int64_t first = -1;
    int64_t last = -1;
    int crossings = 0;
    // Starts one frame in because each step looks back at f - 1. The window is not clamped here as
    // it is in peakOf, so callers must pass one that lies inside the audio.
    for (int64_t f = from + 1; f < to; ++f) {
        if (audio.at(f - 1) <= 0 && audio.at(f) > 0) {
            if (first < 0)
                first = f;
            last = f;
            ++crossings;
        }
    }
    // N crossings enclose N - 1 whole periods, so the partial periods at the window's edges do not
    // skew the result: 441 crossings spread over 44,100 frames at 44.1 kHz give 440 Hz. With a
    // single crossing, first equals last and the division would be by zero, hence 0.
    return crossings > 1 ? (crossings - 1) * audio.sampleRate / double(last - first) : 0;
}

double peakOf(const fixtures::Audio& audio, int64_t from, int64_t to)
{
    double peak = 0;
    // Clamping lets a window reach past either end; one that holds no frames yields 0, which would
    // satisfy an upper bound on its own.
    for (int64_t f = std::max<int64_t>(from, 0); f < std::min(to, audio.frames()); ++f)
        for (int c = 0; c < audio.channels; ++c)
            peak = std::max(peak, double(std::abs(audio.at(f, c))));
    return peak;
}

// The first frame whose level on channel 0 reaches `threshold`.
int64_t onsetOf(const fixtures::Audio& audio, double threshold)
{
    for (int64_t f = 0; f < audio.frames(); ++f)
        if (std::abs(audio.at(f)) >= threshold)
            return f;
    return -1;
}

// A short MP3 whose "Info" header claims 2^31 MPEG frames (about 2.5e12 audio
// frames): the length a reader sees is a lie, the data ends after a few frames.
QString lyingMp3(const QTemporaryDir& dir)
{
    const QString honest = fixtures::toMp3(
        fixtures::write(dir.filePath("short.wav"), fixtures::sine(440, 0.1)), dir.filePath("honest.mp3"));
    QFile file(honest);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a QString.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    // Encoders label this header "Info" or "Xing" depending on the bitrate mode; the layout after
    // the label is the same.
    qsizetype tag = bytes.indexOf("Info");
    if (tag < 0)
        tag = bytes.indexOf("Xing");
    EXPECT_GE(tag, 0) << "the encoder wrote no frame count to change";
    // The four bytes after the label are big-endian flags, so tag + 7 holds the lowest ones. Bit 0
    // says that a frame count follows at tag + 8.
    EXPECT_TRUE(bytes[tag + 7] & 1) << "the header carries a frame count";
    // Four bytes replace four, so nothing behind them moves. At 1152 samples per MPEG frame, 2^31
    // frames make about 2.47e12 audio frames.
    bytes.replace(tag + 8, 4, QByteArray::fromHex("80000000"));
    const QString path = dir.filePath("lying.mp3");
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return path;
}

TEST(TempoAudioRenderer, AHeaderThatOverstatesTheLengthRendersOnlyWhatDecodes)
{
    QTemporaryDir dir;
    const QString source = lyingMp3(dir);
    const int64_t claimed = AudioFile::openForReading(source).frames();
    // 2^40 is about 1.1e12, below the claimed 2.47e12. If the reader had already corrected the
    // length, the rest of the test would prove nothing, so it stops here.
    ASSERT_GT(claimed, int64_t(1) << 40) << "the header's claim reaches the reader";
    const int64_t real = TempoAudioRenderer::decodableFrames(source);
    EXPECT_GT(real, 0);
    EXPECT_LT(real, 44100);

    // Both kinds of render end with the data, at the tempo asked for.
    const QString song = dir.filePath("song.wav");
    render(source, song, 0.5, 0, std::nullopt, AudioFormat{44100, 2});
    const int64_t songFrames = AudioFile::openForReading(song).frames();
    EXPECT_LE(songFrames, TempoAudioRenderer::outputFrames(real, 44100, 44100, 0.5, true));

    const QString stem = dir.filePath("stem.wav");
    renderStem(source, stem, 1.0, 0, 1.0f);
    EXPECT_EQ(AudioFile::openForReading(stem).frames(), real);
}

TEST(TempoAudioRenderer, RateIsHeldBetweenAQuarterAndFour)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Pairs of requested ratio and resulting rate. NaN compares false with everything, so it needs
    // its own case: it must land on 4, like infinity.
    const std::pair<double, double> cases[] = {{10, 4},     {4, 4},     {inf, 4},     {nan, 4},
                                               {0.1, 0.25}, {-1, 0.25}, {0.25, 0.25}, {0.8, 0.8}};
    for (const auto& [ratio, rate] : cases) {
        SCOPED_TRACE(ratio);
        EXPECT_EQ(TempoAudioRenderer::rateForRatio(ratio), rate);
    }
    // 60 s at 44.1 kHz, half speed, on a 48 kHz device: 120 s stretched plus a 2 s tail.
    EXPECT_EQ(TempoAudioRenderer::outputFrames(2'646'000, 44100, 48000, 0.5, true), 5'856'000);
    EXPECT_EQ(TempoAudioRenderer::outputFrames(441'000, 44100, 44100, 2, false), 220'500);
}

TEST(TempoAudioRenderer, ASongRendersInTheDeviceFormatWithATwoSecondTail)
{
    QTemporaryDir dir;
    const QString source = fixtures::write(dir.filePath("song.wav"), fixtures::sine(440, 60, 44100, 1));
    const QString destination = dir.filePath("out.wav");
    render(source, destination, 0.5, 0, std::nullopt, AudioFormat{48000, 2});

    AudioFile file = AudioFile::openForReading(destination);
    EXPECT_EQ(file.sampleRate(), 48000);
    EXPECT_EQ(file.channels(), 2);
    EXPECT_EQ(file.sampleFormat(), AudioFile::SampleFormat::pcm24);
    EXPECT_EQ(file.frames(), 5'856'000);
    file.close();

    // Slowed down, not pitched down; and the tail rings out to silence.
    const fixtures::Audio out = fixtures::read(destination);
    // Samples left at 44.1 kHz but labelled 48 kHz would read about 479 Hz here, and slowing by
    // plain resampling would give 220 Hz.
    EXPECT_NEAR(frequencyOf(out, 48000 * 30, 48000 * 31), 440, 2);
    // The tone fills 120 s once stretched, so the second after 60 s is loud only if the stretch
    // took place. The last second, 121 to 122 s, lies in the tail.
    EXPECT_GT(peakOf(out, 48000 * 60, 48000 * 61), 0.3);
    EXPECT_LT(peakOf(out, out.frames() - 48000, out.frames()), 0.01);
}

TEST(TempoAudioRenderer, WithoutADeviceASongKeepsItsOwnRateInStereo)
{
    QTemporaryDir dir;
    const QString source = fixtures::write(dir.filePath("song.wav"), fixtures::sine(440, 0.5, 22050, 1));
    const QString destination = dir.filePath("out.wav");
    render(source, destination, 1, 0, std::nullopt, std::nullopt);
    const fixtures::Audio out = fixtures::read(destination);
    EXPECT_EQ(out.sampleRate, 22050);
    EXPECT_EQ(out.channels, 2);
    // Half a second at 22,050 Hz is 11,025 frames, and the two-second tail is counted at that same
    // rate: 44,100.
    EXPECT_EQ(out.frames(), 11'025 + 44'100);
}

TEST(TempoAudioRenderer, AStemDropsTheUnitsDelayAndKeepsItsOwnFormat)
{
    QTemporaryDir dir;
    // A burst at 5 s in 441,000 frames of silence.
    const fixtures::Audio burst = fixtures::generate(441'000, 44100, 2, [](int64_t f, int) {
        return f >= 220'500 && f < 220'500 + 441 ? float(0.8 * std::sin(f * 0.2)) : 0.0f;
    });
    const QString source = fixtures::write(dir.filePath("Drums.wav"), burst);
    const QString destination = dir.filePath("stem.wav");
    renderStem(source, destination, 2, 0, 1.0f);

    const fixtures::Audio out = fixtures::read(destination);
    EXPECT_EQ(out.sampleRate, 44100);
    EXPECT_EQ(out.channels, 2);
    // 441,000 frames at double speed give exactly 220,500, so a stem gets no tail.
    ASSERT_EQ(out.frames(), 220'500);
    // Twice as fast, so the burst sits at 2.5 s, without the unit's start delay.
    EXPECT_NEAR(double(onsetOf(out, 0.05)), 110'250, 441);
}

// A song export and a stem export of the same material line up: neither keeps the
// unit's start delay at its head, whatever the rate.
TEST(TempoAudioRenderer, SongAndStemExportsOfTheSameMaterialLineUp)
{
    QTemporaryDir dir;
    const fixtures::Audio burst = fixtures::generate(88'200, 44100, 2, [](int64_t f, int) {
        return f >= 44'100 && f < 44'100 + 441 ? float(0.8 * std::sin(f * 0.2)) : 0.0f;
    });
    const QString source = fixtures::write(dir.filePath("Bass.wav"), burst);
    for (const double ratio : {1.0, 0.8, 2.0}) {
        SCOPED_TRACE(ratio);
        // The device rate equals the source's, so song and stem onsets are in the same frames and
        // compare directly.
        render(source, dir.filePath("song.wav"), ratio, 0, std::nullopt, AudioFormat{44100, 2});
        // The 100-cent shift keeps the stem at ratio 1 from being a merely scaled copy, so the
        // delay is tested there too.
        renderStem(source, dir.filePath("stem.wav"), ratio, 100, 1.0f);
        const int64_t song = onsetOf(fixtures::read(dir.filePath("song.wav")), 0.05);
        const int64_t stem = onsetOf(fixtures::read(dir.filePath("stem.wav")), 0.05);
        // Expected onsets are 44,100, 55,125 and 22,050. This check also catches two silent files,
        // whose onsets of -1 would agree with each other.
        EXPECT_NEAR(double(song), 44'100 / ratio, 441);
        EXPECT_NEAR(double(song), double(stem), 441);
    }
}

TEST(TempoAudioRenderer, AStemAtRatioOneAndNoShiftIsOnlyScaledByItsLevel)
{
    QTemporaryDir dir;
    const fixtures::Audio ramp = fixtures::ramp(10'000, 48000, 2);
    const QString source = fixtures::write(dir.filePath("Bass.wav"), ramp);
    const QString destination = dir.filePath("stem.wav");
    renderStem(source, destination, 1, 0, 0.25f);

    const fixtures::Audio out = fixtures::read(destination);
    EXPECT_EQ(out.sampleRate, 48000);
    ASSERT_EQ(out.frames(), ramp.frames());
    double worst = 0;
    for (int64_t f = 0; f < out.frames(); ++f)
        for (int c = 0; c < 2; ++c)
            worst = std::max(worst, double(std::abs(out.at(f, c) - 0.25f * ramp.at(f, c))));
    // Rounding to 16 bits could be off by about 1.5e-5, so this bound also demands a finer sample
    // format.
    EXPECT_LT(worst, 1e-6);
}

TEST(TempoAudioRenderer, AStemIsStretchedAndShiftedLikePlayback)
{
    QTemporaryDir dir;
    const QString source = fixtures::write(dir.filePath("Vocals.wav"), fixtures::sine(440, 1, 44100, 1));
    struct Case {
        double ratio;
        float cents;
        int64_t frames;
        double hz;
    };
    // One second is 44,100 frames: divided by 4 it is 11,025, divided by 0.25 it is 176,400. 1200
    // cents double the frequency.
    const Case cases[] = {
        {10, 0, 11'025, 440},   // held at 4
        {0.1, 0, 176'400, 440}, // held at a quarter
        {1, 1200, 44'100, 880}, // an octave up, same length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        const QString destination = dir.filePath("out.wav");
        renderStem(source, destination, c.ratio, c.cents, 1.0f);
        const fixtures::Audio out = fixtures::read(destination);
        ASSERT_EQ(out.frames(), c.frames);
        EXPECT_EQ(out.channels, 1);
        // The middle half avoids the start and end of the sound. Even the shortest output leaves
        // about 55 periods there.
        EXPECT_NEAR(frequencyOf(out, out.frames() / 4, out.frames() * 3 / 4), c.hz, c.hz * 0.01);
    }
}

TEST(TempoAudioRenderer, FileFailuresComeThroughAsTheyAre)
{
    QTemporaryDir dir;
    const QString source = fixtures::write(dir.filePath("song.wav"), fixtures::sine(440, 0.5));
    // The destination is writable, so the failure can only come from the missing source.
    EXPECT_THROW(renderStem(dir.filePath("missing.wav"), dir.filePath("a.wav"), 1, 0, 1.0f), AppError);
    try {
        // Here the source is good and the destination's folder does not exist, so the error must
        // be the one for writing.
        render(source, dir.filePath("no-folder/out.wav"), 1, 0, std::nullopt, AudioFormat{44100, 2});
        FAIL() << "an unwritable destination must throw";
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), AppError::fileDomain);
        EXPECT_EQ(error.code(), int(AppError::FileError::fileWriteUnknown));
    }
}

} // namespace
