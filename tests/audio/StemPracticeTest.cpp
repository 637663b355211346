/*
 * Checks how a practice record is kept as practice.json in a folder, and how a passage of a song
 * is cut out into a clip file. The record tests save or hand-write the JSON and read it back: a
 * save that cannot succeed throws, while a record that cannot be used reads as nothing. The clip
 * tests share a fixture with a temporary folder, where source() writes the song that writeClip()
 * then cuts, and compare the frames or the error that comes out.
 */
#include "audio/StemPractice.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "support/AudioFixtures.h"
#include "support/FileFixtures.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace
{

using Range = StemPractice::Range;

// Fills every optional member, so a member lost on saving or reading breaks the comparison. The
// fractions used, such as 12.5 and 42.25, are exact in binary and come back from JSON unchanged.
const StemPractice fullRecord()
{
    return StemPractice("Song.mp3", Range{12.5, 42.25}, 96, 80, -2, 15,
                        SongKeyEstimate(SongKey(9, true), true, false, ReferenceTuning(-12.5)),
                        "/home/me/Music/Song.mp3");
}

using fixtures::readBytes;
using fixtures::writeBytes;

TEST(StemPractice, SavesCompactJsonAndReadsItBack)
{
    QTemporaryDir folder;
    const StemPractice record = fullRecord();
    record.save(folder.path());
    const QByteArray text = readBytes(folder.filePath("practice.json"));
    EXPECT_FALSE(text.contains('\n'));
    // Compared as parsed objects, so the order of members and the layout of the expected text do
    // not matter. The line above checks separately that the saved text is on one line.
    EXPECT_EQ(QJsonDocument::fromJson(text).object(),
              QJsonDocument::fromJson(R"({"song":"Song.mp3","selection":[12.5,42.25],"originalBPM":96,
                  "targetBPM":80,"semitones":-2,"fineCents":15,"sourcePath":"/home/me/Music/Song.mp3",
                  "keyEstimate":{"key":{"tonic":9,"minor":true},"tentative":true,"unreadable":false,
                                 "tuning":{"offsetCents":-12.5}}})")
                  .object());
    EXPECT_EQ(StemPractice::read(folder.path()), record);

    // Saving again replaces the record and leaves no temporary file behind.
    const StemPractice plain("Other.wav", std::nullopt, 120, 120, 0, 0);
    plain.save(folder.path());
    // Hidden files are listed too, since a temporary file left by the save could have a name that
    // starts with a dot.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"practice.json"});
    const auto back = StemPractice::read(folder.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    EXPECT_FALSE(back->selection() || back->keyEstimate || back->sourcePath);
    // A missing selection is left out of the file altogether, not written as null, although read()
    // accepts both forms.
    EXPECT_FALSE(
        QJsonDocument::fromJson(readBytes(folder.filePath("practice.json"))).object().contains("selection"));
}

TEST(StemPractice, AFailedSaveLeavesTheOlderRecord)
{
    QTemporaryDir folder;
    fullRecord().save(folder.path());
    const QByteArray before = readBytes(folder.filePath("practice.json"));

    StemPractice broken = fullRecord();
    // JSON has no way to write a number that is not finite. Saving must fail instead of storing
    // something read() could not turn back into the same record.
    broken.keyEstimate->tuning = ReferenceTuning(std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW(broken.save(folder.path()), AppError);
    EXPECT_THROW(StemPractice("x", Range{0, INFINITY}, 120, 120, 0, 0).save(folder.path()), AppError);
    // Both failed saves must leave the file as it was, byte for byte, so the older record can
    // still be read.
    EXPECT_EQ(readBytes(folder.filePath("practice.json")), before);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"practice.json"});

    // Saving does not create the folder it is given.
    EXPECT_THROW(fullRecord().save(folder.filePath("missing-folder")), AppError);
}

TEST(StemPractice, ReadGivesNothingForMissingDamagedOrInvalidRecords)
{
    // Left without its closing brace so that each row can add members before closing it.
    const QByteArray sound = R"({"song":"a.wav","originalBPM":96,"targetBPM":80,"semitones":0,"fineCents":0)";
    struct Case {
        const char* what;
        QByteArray text;
        bool readable;
    };
    // A selection may be a single point, as in [3,3], but may not run backwards. 1e999 is too
    // large for a double. The last two rows lie on either side of the size limit: 200 bytes less
    // leaves room for the other members, while a path as long as the limit goes over it with them.
    const Case cases[] = {
        {"sound", sound + "}", true},
        {"null optionals", sound + R"(,"selection":null,"keyEstimate":null,"sourcePath":null})", true},
        {"single-point selection", sound + R"(,"selection":[3,3]})", true},
        {"not JSON", "practice", false},
        {"not an object", "[1,2]", false},
        {"originalBPM 0", R"({"song":"a","originalBPM":0,"targetBPM":80,"semitones":0,"fineCents":0})",
         false},
        {"targetBPM negative", R"({"song":"a","originalBPM":9,"targetBPM":-1,"semitones":0,"fineCents":0})",
         false},
        {"originalBPM huge", R"({"song":"a","originalBPM":1e999,"targetBPM":80,"semitones":0,"fineCents":0})",
         false},
        {"originalBPM missing", R"({"song":"a","targetBPM":80,"semitones":0,"fineCents":0})", false},
        {"song not text", R"({"song":1,"originalBPM":96,"targetBPM":80,"semitones":0,"fineCents":0})", false},
        {"inverted selection", sound + R"(,"selection":[5,4]})", false},
        {"selection of one number", sound + R"(,"selection":[5]})", false},
        {"selection of text", sound + R"(,"selection":["0","4"]})", false},
        {"key without minor", sound + R"(,"keyEstimate":{"key":{"tonic":1}}})", false},
        {"sourcePath not text", sound + R"(,"sourcePath":7})", false},
        // A record is small: a huge one is not read into memory, however sound.
        {"a long path within the limit",
         sound + R"(,"sourcePath":")" + QByteArray(StemPractice::longestRecordBytes - 200, 'p') + "\"}",
         true},
        {"larger than any record",
         sound + R"(,"sourcePath":")" + QByteArray(StemPractice::longestRecordBytes, 'p') + "\"}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        writeBytes(folder.filePath("practice.json"), c.text);
        EXPECT_EQ(StemPractice::read(folder.path()).has_value(), c.readable);
    }
    // A folder without any record gives nothing, the same answer as a damaged one, and no
    // exception.
    QTemporaryDir empty;
    EXPECT_FALSE(StemPractice::read(empty.path()));
}

class StemClip : public testing::Test
{
protected:
    // Writes the song a test cuts from. The file name is fixed, so a second call in the same test
    // replaces the first song.
    QString source(const fixtures::Audio& audio)
    {
        return fixtures::write(dir.filePath("source.wav"), audio);
    }
    QString clipPath() const { return dir.filePath("clip.wav"); }

    // Passes only if writeClip() throws the error for an unsuitable passage. Domain, code and text
    // are all compared, so a file error from the same call would not count as a refusal.
    static void expectRefused(Range passage, const QString& from, const QString& to)
    {
        try {
            StemPractice::writeClip(passage, from, to);
            ADD_FAILURE() << "passage accepted";
        } catch (const AppError& error) {
            EXPECT_EQ(error.domain(), AppError::gorvaneDomain);
            EXPECT_EQ(error.code(), 38);
            EXPECT_EQ(error.message(), "Select a passage up to 15 minutes long.");
        }
    }

    QTemporaryDir dir;
};

TEST_F(StemClip, CopiesExactlyThePassageFramesAcrossChunks)
{
    // 8 s of a ramp at 8 kHz: every frame's value names its index.
    const auto ramp = fixtures::ramp(64000, 8000, 2);
    const QString song = source(ramp);
    // At 8,000 frames a second, 1.25 s is frame 10,000 and 6 s is frame 48,000. Frame f of the
    // clip must therefore equal frame 10,000 + f of the song.
    StemPractice::writeClip(Range{1.25, 6.0}, song, clipPath()); // 38,000 frames, three chunks
    EXPECT_EQ(AudioFile::openForReading(clipPath()).sampleFormat(), AudioFile::SampleFormat::pcm24);
    const auto clip = fixtures::read(clipPath());
    EXPECT_EQ(clip.sampleRate, 8000);
    EXPECT_EQ(clip.channels, 2);
    ASSERT_EQ(clip.frames(), 38000);
    // Stops at the first wrong frame, because one shifted chunk would otherwise report thousands
    // of failures.
    for (int64_t f = 0; f < clip.frames(); f += 1) {
        ASSERT_NEAR(clip.at(f, 0), ramp.at(10000 + f, 0), 1e-6) << f;
        ASSERT_NEAR(clip.at(f, 1), ramp.at(10000 + f, 1), 1e-6) << f;
    }
}

TEST_F(StemClip, EndsUpToOneFramePastTheFileAreHeldToItsEnd)
{
    const auto ramp = fixtures::ramp(8000, 8000, 1);
    const QString song = source(ramp);
    // The song ends at 1 s. An end that is level with it, half a frame past it or one frame past
    // it gives the same 4,000 frames, the last being frame 7,999 of the song.
    for (double end : {1.0, 1.0 + 0.5 / 8000, 1.0 + 1.0 / 8000}) {
        SCOPED_TRACE(end);
        StemPractice::writeClip(Range{0.5, end}, song, clipPath());
        const auto clip = fixtures::read(clipPath());
        ASSERT_EQ(clip.frames(), 4000);
        EXPECT_NEAR(clip.at(3999), ramp.at(7999), 1e-6);
    }
    // One and a half frames past the end is no longer taken for rounding, and the passage is
    // refused.
    expectRefused(Range{0.5, 1.0 + 1.5 / 8000}, song, clipPath());
}

TEST_F(StemClip, RefusesPassagesThatAreNotSensible)
{
    const QString song = source(fixtures::silence(8000, 8000, 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The song lasts 1 s, so the last passage fails for its end alone. The others are negative,
    // empty, reversed or not finite.
    const Range refused[] = {
        {-0.1, 0.5}, {0.5, 0.5}, {0.6, 0.5}, {nan, 0.5}, {0, nan}, {0, INFINITY}, {-INFINITY, 0.5}, {0, 2},
    };
    for (const Range& passage : refused) {
        SCOPED_TRACE(testing::Message() << passage.start << " " << passage.end);
        expectRefused(passage, song, clipPath());
    }
}

TEST_F(StemClip, FifteenMinutesIsTheLongestPassage)
{
    // A low sample rate keeps a quarter hour of audio small.
    const QString song = source(fixtures::silence(901 * 200, 200, 1));
    StemPractice::writeClip(Range{0.5, 900.5}, song, clipPath());
    EXPECT_EQ(fixtures::read(clipPath()).frames(), 900 * 200);
    // Only 1.1 ms over the limit, less than the 5 ms one frame lasts at this rate: the length is
    // judged in seconds, not in whole frames.
    expectRefused(Range{0.5, 900.5011}, song, clipPath());
}

TEST_F(StemClip, APassageRoundingToNoFramesIsUnreadable)
{
    const QString song = source(fixtures::silence(441100, 44100, 1));
    try {
        // The passage is in order and inside the song, so it is not refused as a selection. Both
        // ends fall on frame 441,000 (441,000.04 and 441,000.09), which leaves nothing to write,
        // and that is reported as a file error.
        StemPractice::writeClip(Range{10.000001, 10.000002}, song, clipPath());
        ADD_FAILURE() << "empty passage accepted";
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), AppError::fileDomain);
        EXPECT_EQ(error.code(), int(AppError::FileError::fileReadCorruptFile));
    }
}

TEST_F(StemClip, FileFailuresComeThroughAsTheyAre)
{
    try {
        StemPractice::writeClip(Range{0, 1}, dir.filePath("missing.wav"), clipPath());
        ADD_FAILURE() << "missing source accepted";
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), AppError::fileDomain);
        // The error for a missing song keeps its file domain and is not turned into the message
        // about passages.
        EXPECT_EQ(error.code(), int(AppError::FileError::fileReadUnknown));
    }
    const QString song = source(fixtures::silence(8000, 8000, 1));
    EXPECT_THROW(StemPractice::writeClip(Range{0, 0.5}, song, dir.filePath("no-such-folder/clip.wav")),
                 AppError);
}

} // namespace
