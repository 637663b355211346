#pragma once

#include "audio/SongKeyEstimate.h"

#include <QJsonObject>
#include <QString>
#include <optional>

// The practice record of one stem set, kept as "practice.json" beside its stems:
// the song the stems came from, the separated passage, the tempo pair and
// transposition at the time, the key estimate and where the song lies. Also cuts
// a passage out of a song before the passage is separated.
//
// All operations are synchronous, may run on any thread and block on file I/O.
class StemPractice
{
public:
    // A closed range of seconds of the song.
    struct Range {
        double start = 0;
        double end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    static inline const QString fileName = QStringLiteral("practice.json");
    // The largest practice.json that read() takes, in bytes; a larger one counts as no record.
    static constexpr qint64 longestRecordBytes = 1 << 20;

    StemPractice(QString song, std::optional<Range> selection, double originalBPM, double targetBPM,
                 double semitones, double fineCents,
                 std::optional<SongKeyEstimate> keyEstimate = std::nullopt,
                 std::optional<QString> sourcePath = std::nullopt);

    const QString& song() const { return songName; }                  // file name of the song
    const std::optional<Range>& selection() const { return passage; } // absent for the whole song
    double originalBPM() const { return recordingBPM; }
    double targetBPM() const { return practiceBPM; }
    double semitones() const { return transposition; } // semitones
    double fineCents() const { return fine; }          // cents

    std::optional<SongKeyEstimate> keyEstimate;
    std::optional<QString> sourcePath; // file-system path of the source song

    // Both tempi finite and above zero.
    bool isValid() const;

    // Absent optional members are left out. Throws AppError on a non-finite number.
    QJsonObject toJson() const;
    // Throws AppError when a required member is missing or mistyped, or when the
    // selection is not a [start, end] pair with start ≤ end.
    static StemPractice fromJson(const QJsonObject& object);

    // Writes the record as compact JSON to `folder`'s "practice.json" through a
    // hidden temporary file and one rename, so a reader never sees half a file
    // and a failed save leaves the older record as it was. Throws AppError.
    void save(const QString& folder) const;

    // The valid record in `folder`, or nothing when there is none, it does not
    // decode or it is not valid. Never throws.
    static std::optional<StemPractice> read(const QString& folder);

    // Copies `passage` (seconds) of the audio file `source` to `destination` as
    // 24-bit PCM (WAV, or AIFF for an .aif/.aiff name) at the source's rate and
    // channel count. A passage that is not finite, starts before 0, is empty or
    // inverted, ends more than one frame after the file or lasts longer than 15
    // minutes throws "Gorvane" 38; file failures throw their AppError. A failed
    // clip may leave a partial destination behind for the caller to remove.
    static void writeClip(Range passage, const QString& source, const QString& destination);

    friend bool operator==(const StemPractice&, const StemPractice&) = default;

private:
    QString songName;
    std::optional<Range> passage;
    double recordingBPM;
    double practiceBPM;
    double transposition;
    double fine;
};
