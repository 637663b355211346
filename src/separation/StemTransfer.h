#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The state of a transfer of finished stems from cloud storage, and the readout the
// separation card shows while one runs: bytes on disk, speed or the waiting stem's
// phase, and the transfer's part of the progress bar.
//
// The cloud road is switched off in this program, so nothing sets `transferID` and the
// separation model's readout stays quiet; the readout is still whole so that the
// road can be switched on without touching it. A plain value; main thread.
class StemTransfer
{
public:
    // One sample of the speed readout.
    struct Sample {
        double seconds = 0; // system uptime, seconds
        qint64 bytes = 0;   // `bytesWrittenThisRun` at that time
        bool operator==(const Sample&) const = default;
    };

    // What one step of the readout publishes; an absent value stays as it was.
    struct Readout {
        std::optional<QString> message;
        std::optional<double> progress; // 0…100
    };

    // The stems a step reads besides the transfer itself, keyed by stem name.
    struct Stems {
        const QStringList& names;             // of the set, in layout order
        const QMap<QString, QString>& files;  // registered stem files
        const QMap<QString, QString>& errors; // stems that failed
        const QMap<QString, QString>& phases; // phase texts of stems still on their way
    };

    static constexpr int keptSamples = 5;

    std::optional<QUuid> transferID;     // the running transfer; none when no transfer runs
    QMap<QString, qint64> transferBytes; // bytes of each stem on disk
    QMap<QString, qint64> transferSizes; // expected size of each stem, bytes
    std::optional<qint64> transferTotal; // expected size of all stems, bytes
    qint64 bytesWrittenThisRun = 0;      // bytes written by the current transfer
    double transferBase = 85.0;          // the progress value where the transfer's part begins
    QList<Sample> speedSamples;          // the last few samples, oldest first

    // One step of the readout at `nowSeconds` (system uptime): the message and
    // progress to publish, and a new speed sample (at most `keptSamples` are kept).
    // Does nothing, and gives nothing, unless a transfer runs (`transferID`) and has
    // a first sample.
    std::optional<Readout> step(double nowSeconds, const Stems& stems);

    // A byte count as the file manager shows it ("1.5 MB").
    static QString byteText(qint64 bytes);
};
