/*
 * Turns a practice record into JSON and back, keeps it as a file in a stem folder, and cuts a
 * passage of an audio file into a file of its own. Saving goes through toJson and then swaps the
 * finished file in; reading goes through fromJson and then isValid, so a record that decodes but
 * has an unusable tempo still counts as none. Cutting a clip uses no record, just the range and
 * paths it is given.
 */
#include "audio/StemPractice.h"

#include "audio/JsonFields.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace
{

// These names are the file format. Changing song, a tempo, semitones or fineCents makes records
// already on disk fail to decode, and changing one of the optional names makes its stored value go
// unnoticed.
const QString songKey = QStringLiteral("song");
const QString selectionKey = QStringLiteral("selection");
const QString originalKey = QStringLiteral("originalBPM");
const QString targetKey = QStringLiteral("targetBPM");
const QString semitonesKey = QStringLiteral("semitones");
const QString fineCentsKey = QStringLiteral("fineCents");
const QString keyEstimateKey = QStringLiteral("keyEstimate");
const QString sourcePathKey = QStringLiteral("sourcePath");

constexpr double longestPassageSeconds = 900.001; // 15 minutes, with a thousandth of slack
// Copying in pieces keeps the buffer the same size however long the passage is: two channels need
// 16384 × 2 = 32768 floats.
constexpr int64_t clipChunkFrames = 16384;

AppError passageRefused()
{
    return AppError::gorvane(38, QStringLiteral("Select a passage up to 15 minutes long."));
}

AppError saveFailed(const QString& folder)
{
    return AppError::file(
        AppError::FileError::fileWriteUnknown,
        QStringLiteral("The practice settings couldn’t be saved in “%1”.").arg(QFileInfo(folder).fileName()));
}

} // namespace

StemPractice::StemPractice(QString song, std::optional<Range> selection, double originalBPM, double targetBPM,
                           double semitones, double fineCents, std::optional<SongKeyEstimate> keyEstimate,
                           std::optional<QString> sourcePath)
    : keyEstimate(std::move(keyEstimate)), sourcePath(std::move(sourcePath)), songName(std::move(song)),
      passage(selection), recordingBPM(originalBPM), practiceBPM(targetBPM), transposition(semitones),
      fine(fineCents)
{
}

bool StemPractice::isValid() const
{
    // The finite test is needed beside the comparison, since infinity is above zero too. The
    // selection, transposition and cents are not looked at.
    return std::isfinite(recordingBPM) && recordingBPM > 0 && std::isfinite(practiceBPM) && practiceBPM > 0;
}

QJsonObject StemPractice::toJson() const
{
    using JsonFields::finiteNumber;
    QJsonObject object{
        {songKey, songName},
        {originalKey, finiteNumber(recordingBPM)},
        {targetKey, finiteNumber(practiceBPM)},
        {semitonesKey, finiteNumber(transposition)},
        {fineCentsKey, finiteNumber(fine)},
    };
    if (passage)
        object.insert(selectionKey, QJsonArray{finiteNumber(passage->start), finiteNumber(passage->end)});
    if (keyEstimate)
        object.insert(keyEstimateKey, keyEstimate->toJson());
    if (sourcePath)
        object.insert(sourcePathKey, *sourcePath);
    return object;
}

StemPractice StemPractice::fromJson(const QJsonObject& object)
{
    using namespace JsonFields;
    std::optional<Range> selection;
    // A missing selection stands for the whole song, but one that is present must be well formed:
    // [12.5, 40] decodes, while [12.5] or [40, 12.5] fails the entire record. Equal ends pass
    // here, though writeClip refuses such a range.
    if (const auto pair = optionalArray(object, selectionKey)) {
        if (pair->size() != 2 || !pair->at(0).isDouble() || !pair->at(1).isDouble())
            failDecode(selectionKey);
        selection = Range{pair->at(0).toDouble(), pair->at(1).toDouble()};
        if (selection->start > selection->end)
            failDecode(selectionKey);
    }
    std::optional<SongKeyEstimate> estimate;
    if (const auto estimateObject = optionalObject(object, keyEstimateKey))
        estimate = SongKeyEstimate::fromJson(*estimateObject);
    return StemPractice(requireString(object, songKey), selection, requireNumber(object, originalKey),
                        requireNumber(object, targetKey), requireNumber(object, semitonesKey),
                        requireNumber(object, fineCentsKey), estimate, optionalString(object, sourcePathKey));
}

void StemPractice::save(const QString& folder) const
{
    // Encode first: a record that cannot be encoded must not touch the file.
    const QByteArray json = QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
    const QDir dir(folder);
    // The temporary file lies in the target folder because a rename is atomic just within one file
    // system.
    QTemporaryFile temporary(dir.filePath(QStringLiteral(".") + fileName + QStringLiteral(".XXXXXX")));
    temporary.setAutoRemove(true); // removed on every path but the successful rename
    // The order matters: flush hands Qt's buffer to the system and fsync then pushes it to the
    // disk, so the data is written out before the rename gives it the final name. The size
    // comparison catches a short write.
    if (!temporary.open() || temporary.write(json) != json.size() || !temporary.flush() ||
        ::fsync(temporary.handle()) != 0)
        throw saveFailed(folder);
    // QTemporaryFile makes its file private to the owner; the record is an ordinary user file.
    temporary.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                             QFileDevice::ReadOther);
    const QByteArray from = QFile::encodeName(temporary.fileName());
    const QByteArray to = QFile::encodeName(dir.filePath(fileName));
    // std::rename replaces an existing record in one step, whereas QFile::rename refuses when the
    // target exists.
    if (std::rename(from.constData(), to.constData()) != 0)
        throw saveFailed(folder);
    temporary.setAutoRemove(false);
}

std::optional<StemPractice> StemPractice::read(const QString& folder)
{
    QFile file(QDir(folder).filePath(fileName));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A record is a few hundred bytes; one far larger is not ours, and reading it whole
    // (and its JSON tree) could take more memory than the machine has.
    const QByteArray bytes = file.read(longestRecordBytes + 1);
    // Asking for one byte past the limit tells a file of exactly 1048576 bytes, which passes, from
    // a longer one, which does not.
    if (bytes.size() > longestRecordBytes)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    try {
        StemPractice record = fromJson(document.object());
        if (!record.isValid())
            return std::nullopt;
        return record;
    } catch (const AppError&) {
        // A damaged record counts as no record; the caller works from the stems alone.
        return std::nullopt;
    }
}

void StemPractice::writeClip(Range passage, const QString& source, const QString& destination)
{
    AudioFile input = AudioFile::openForReading(source);
    const double rate = input.sampleRate();
    const int64_t length = input.frames();
    const double a = passage.start;
    const double b = passage.end;
    // The end may lie up to one frame past the file's end.
    const bool accepted = std::isfinite(a) && std::isfinite(b) && a >= 0 && b > a &&
                          b <= 1.0 / rate + double(length) / rate && b - a <= longestPassageSeconds;
    if (!accepted)
        throw passageRefused();

    // Both ends round to the nearest frame, and the end is cut to the file. At 44100 Hz, 1.000001
    // to 1.000002 s rounds to frame 44100 twice, so a range that passed the check above can still
    // hold nothing. Testing this before the output is created means such a call makes no
    // destination file.
    const int64_t firstFrame = std::llround(a * rate);
    const int64_t endFrame = std::min<int64_t>(std::llround(b * rate), length);
    if (endFrame <= firstFrame)
        throw AppError::file(
            AppError::FileError::fileReadCorruptFile,
            QStringLiteral("The selected passage of “%1” holds no audio.").arg(QFileInfo(source).fileName()));
    input.seek(firstFrame);

    AudioFile output = AudioFile::createForWriting(destination, AudioFile::formatForPath(destination), rate,
                                                   input.channels());
    std::vector<float> buffer(size_t(clipChunkFrames) * size_t(input.channels()));
    int64_t framesLeft = endFrame - firstFrame;
    while (framesLeft > 0) {
        // The count that came back, not the one asked for, is what gets written and subtracted.
        // With full reads, 40000 frames take three rounds: 16384, 16384 and 7232.
        const int64_t got = input.read(buffer.data(), std::min(framesLeft, clipChunkFrames));
        // Without this test a file that runs dry early would keep the loop going forever.
        if (got == 0)
            throw AppError::file(AppError::FileError::fileReadCorruptFile,
                                 QStringLiteral("The file “%1” ended before the selected passage did.")
                                     .arg(QFileInfo(source).fileName()));
        output.write(buffer.data(), got);
        framesLeft -= got;
    }
    output.close();
}
