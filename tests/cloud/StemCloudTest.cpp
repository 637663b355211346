/*
 * Tests StemCloud::isValidStem, which decides whether a file on disk counts as a usable stem. The
 * tests write small audio files into a temporary folder, some byte by byte and some through the
 * fixtures, and ask for a verdict. The first covers the rules for a bare path, the second adds an
 * expected size, and the third adds a WavPack record, which brings stricter rules about the sample
 * format and frame count.
 */
#include "cloud/StemCloud.h"
#include "platform/AudioFile.h"
#include "support/AudioFixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

namespace
{

// A WAV file byte by byte, so a test controls its exact size and sample format
// (silent samples; `isFloat` writes IEEE float samples).
QByteArray wavBytes(int channels, int sampleRate, int bits, bool isFloat, int frames)
{
    // RIFF stores its numbers in little-endian order, so the bytes are written that way whatever
    // the order of the host.
    auto u16 = [](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        return QByteArray(b, 2);
    };
    auto u32 = [](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        return QByteArray(b, 4);
    };
    // Bytes per frame over all channels. Stereo with 32 bits gives 2 * 32 / 8 = 8, so 1000 frames
    // take 8000 bytes.
    const int blockAlign = channels * bits / 8;
    const int dataBytes = frames * blockAlign;
    // The header takes 44 bytes. The RIFF size leaves out its own first eight, hence 36 plus the
    // data. Format tag 3 means IEEE float and 1 means integer PCM.
    QByteArray bytes = "RIFF" + u32(36 + dataBytes) + "WAVE" + "fmt " + u32(16) + u16(isFloat ? 3 : 1) +
                       u16(channels) + u32(sampleRate) + u32(sampleRate * blockAlign) + u16(blockAlign) +
                       u16(bits) + "data" + u32(dataBytes);
    // Eight-bit WAV samples are unsigned, so silence lies at 0x80. The wider formats are signed or
    // float, where silence is all zero bytes.
    bytes.append(dataBytes, bits == 8 ? char(0x80) : char(0));
    return bytes;
}

// Replaces what the path held before, which lets the WavPack test write its cases to the same name
// one after another. The path comes back even if the open fails.
QString writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
    return path;
}

StemAsset asset(StemAsset::Format format, std::optional<int64_t> frames = std::nullopt)
{
    StemAsset value;
    value.format = format;
    value.frames = frames;
    return value;
}

TEST(StemCloud, RefusesWhatIsNotARegularAudioFileOfAtLeast45Bytes)
{
    QTemporaryDir dir;
    // The 44-byte header plus one mono 8-bit frame makes 45 bytes, the smallest file that passes.
    // The size asserts keep the two neighbouring cases exactly on either side of that limit.
    const QString oneFrame = writeBytes(dir.filePath("one.wav"), wavBytes(1, 8000, 8, false, 1));
    ASSERT_EQ(QFileInfo(oneFrame).size(), 45);
    const QString headerOnly = writeBytes(dir.filePath("header.wav"), wavBytes(1, 8000, 8, false, 0));
    ASSERT_EQ(QFileInfo(headerOnly).size(), 44);
    const QString text = writeBytes(dir.filePath("text.wav"), QByteArray(45, 'x'));
    // Zero frames but a header bigger than 45 bytes: refused for its length, not its size.
    {
        AudioFile::createForWriting(dir.filePath("empty.aiff"), AudioFile::WriteFormat::aiff, 44100, 2)
            .close();
    }
    ASSERT_GE(QFileInfo(dir.filePath("empty.aiff")).size(), 45);
    const QString good = fixtures::write(dir.filePath("good.wav"), fixtures::sine(440, 0.1));
    // The link points to a file that passes by itself, so a refusal can be due only to its being a
    // link.
    QFile::link(good, dir.filePath("Vocals.mp3"));
    QDir(dir.path()).mkdir("Bass.mp3");

    struct Case {
        const char* name;
        QString path;
        bool valid;
    };
    const Case cases[] = {
        {"45-byte audio with one frame", oneFrame, true},
        {"44-byte header", headerOnly, false},
        {"45 bytes that are not audio", text, false},
        {"no frames", dir.filePath("empty.aiff"), false},
        {"link to a good stem", dir.filePath("Vocals.mp3"), false},
        {"folder", dir.filePath("Bass.mp3"), false},
        {"missing", dir.filePath("missing.wav"), false},
        {"good stem", good, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StemCloud::isValidStem(c.path), c.valid);
    }
}

TEST(StemCloud, WithoutAnAssetAnyReadableFormatPassesAndTheExpectedSizeIsExact)
{
    // Three different kinds of audio, mono 48 kHz, MP3 and 16-bit 22,050 Hz, show that without a
    // WavPack record the sample format does not matter.
    QTemporaryDir dir;
    const QString monoWav = fixtures::write(dir.filePath("mono.wav"), fixtures::sine(220, 0.2, 48000, 1));
    const QString mp3 = fixtures::toMp3(fixtures::write(dir.filePath("src.wav"), fixtures::sine(220, 0.3)),
                                        dir.filePath("Drums.mp3"));
    const QString pcm16 = writeBytes(dir.filePath("short.wav"), wavBytes(2, 22050, 16, false, 100));
    for (const QString& path : {monoWav, mp3, pcm16}) {
        SCOPED_TRACE(path.toStdString());
        const int64_t size = QFileInfo(path).size();
        EXPECT_TRUE(StemCloud::isValidStem(path));
        EXPECT_TRUE(StemCloud::isValidStem(path, size));
        // One byte off in either direction is refused, so the expected size is neither a minimum
        // nor a maximum.
        EXPECT_FALSE(StemCloud::isValidStem(path, size + 1));
        EXPECT_FALSE(StemCloud::isValidStem(path, size - 1));
        // wav and mp3 records add nothing beyond the size.
        EXPECT_TRUE(StemCloud::isValidStem(path, size, asset(StemAsset::Format::mp3)));
        EXPECT_FALSE(StemCloud::isValidStem(path, size + 1, asset(StemAsset::Format::wav)));
    }
}

TEST(StemCloud, AWavPackRecordNeedsStereo44100HzFloatOfTheRecordedLength)
{
    QTemporaryDir dir;
    constexpr int frames = 1000;
    const QString good = writeBytes(dir.filePath("good.wav"), wavBytes(2, 44100, 32, true, frames));
    const int64_t size = QFileInfo(good).size();
    struct Case {
        const char* name;
        QByteArray bytes;
        std::optional<int64_t> recordedFrames;
        bool valid;
    };
    // Each refused case departs from the first in a single property, so a wrong verdict names the
    // rule that broke. The last one shows that a WavPack record without a frame count is refused
    // and not treated as unchecked.
    const Case cases[] = {
        {"exact", wavBytes(2, 44100, 32, true, frames), frames, true},
        {"48 kHz", wavBytes(2, 48000, 32, true, frames), frames, false},
        {"mono", wavBytes(1, 44100, 32, true, frames), frames, false},
        {"16-bit", wavBytes(2, 44100, 16, false, frames), frames, false},
        {"24-bit", wavBytes(2, 44100, 24, false, frames), frames, false},
        {"one frame more recorded", wavBytes(2, 44100, 32, true, frames), frames + 1, false},
        {"one frame fewer recorded", wavBytes(2, 44100, 32, true, frames), frames - 1, false},
        {"no frame count", wavBytes(2, 44100, 32, true, frames), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes are a float WAV despite the name, and the first case still passes. It is the
        // format in the record that brings in the strict rules.
        const QString path = writeBytes(dir.filePath("stem.wv"), c.bytes);
        EXPECT_EQ(StemCloud::isValidStem(path, std::nullopt, asset(StemAsset::Format::wv, c.recordedFrames)),
                  c.valid);
    }
    // The size match does not apply to WavPack stems.
    EXPECT_TRUE(StemCloud::isValidStem(good, size + 1, asset(StemAsset::Format::wv, frames)));
}

} // namespace
