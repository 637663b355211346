/*
 * Exercises AudioFile on real files in a temporary directory that each test makes for itself.
 * Fixtures write a known signal, then the tests open it with openForReading or read it back with
 * fixtures::read and compare format, length and samples. The last test turns to failures, where
 * opening or creating must throw an AppError.
 */
#include "platform/AudioFile.h"
#include "platform/AppError.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

TEST(AudioFile, RoundTripsWavAndAiffAt24Bit)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        double rate;
        int channels;
    };
    for (const Case c : {Case{"a.wav", 44100, 2}, Case{"b.aiff", 48000, 1}, Case{"c.aif", 22050, 2}}) {
        SCOPED_TRACE(c.name);
        const auto source = fixtures::sine(440, 0.25, c.rate, c.channels);
        const QString path = fixtures::write(dir.filePath(c.name), source);
        auto file = AudioFile::openForReading(path);
        EXPECT_EQ(file.frames(), source.frames());
        EXPECT_EQ(file.sampleRate(), c.rate);
        EXPECT_EQ(file.channels(), c.channels);
        const auto back = fixtures::read(path);
        // Stops here on a mismatch, because the loop below uses the source's indexes on the data
        // read back.
        ASSERT_EQ(back.samples.size(), source.samples.size());
        // The tolerance is two steps of 24-bit audio (one step is 1/2^23). Rounding passes, while
        // samples stored at 16 bits could be off by 1/2^16 and fail.
        for (size_t i = 0; i < source.samples.size(); i += 97)
            EXPECT_NEAR(back.samples[i], source.samples[i], 1.0 / (1 << 22));
    }
}

TEST(AudioFile, ClipsInsteadOfWrapping)
{
    QTemporaryDir dir;
    const auto loud = fixtures::generate(4, 44100, 1, [](int64_t f, int) { return f % 2 ? -3.0f : 3.0f; });
    const auto back = fixtures::read(fixtures::write(dir.filePath("loud.wav"), loud));
    // The largest positive 24-bit value is 1 - 1/2^23, about 0.9999999, so full scale is met
    // within 1e-6 but not exactly.
    EXPECT_NEAR(back.samples[0], 1.0f, 1e-6);
    EXPECT_NEAR(back.samples[1], -1.0f, 1e-6);
}

TEST(AudioFile, SeeksAndReadsMp3)
{
    QTemporaryDir dir;
    const QString wav = fixtures::write(dir.filePath("s.wav"), fixtures::ramp(44100, 44100, 2));
    const QString mp3 = fixtures::toMp3(wav, dir.filePath("s.mp3"));
    auto file = AudioFile::openForReading(mp3);
    EXPECT_EQ(file.sampleRate(), 44100);
    EXPECT_EQ(file.channels(), 2);
    // MP3 codes blocks of 1152 frames, so the length may be rounded up: 39 blocks hold 44928
    // frames.
    EXPECT_GE(file.frames(), 44100);

    auto wavFile = AudioFile::openForReading(wav);
    wavFile.seek(1000);
    float frame[2];
    ASSERT_EQ(wavFile.read(frame, 1), 1);
    // Neighbouring ramp frames differ by 1/44100, about 2.3e-5, so a seek that lands one frame off
    // fails.
    EXPECT_NEAR(frame[0], 1000.0 / 44100.0, 1e-6);
}

TEST(AudioFile, FailuresCarryAUserText)
{
    QTemporaryDir dir;
    const QString junk = fixtures::notAudio(dir.filePath("junk.wav"));
    try {
        AudioFile::openForReading(junk);
        FAIL() << "expected an error";
    } catch (const AppError& error) {
        EXPECT_EQ(error.code(), int(AppError::FileError::fileReadCorruptFile));
        EXPECT_TRUE(error.message().contains(QStringLiteral("junk.wav")));
    }
    EXPECT_THROW(AudioFile::openForReading(dir.filePath("missing.wav")), AppError);
    EXPECT_THROW(AudioFile::createForWriting(dir.filePath("no/such/folder/x.wav"),
                                             AudioFile::WriteFormat::wav, 44100, 2),
                 AppError);
}

} // namespace
