/*
 * Turns the byte counts of a running transfer into the message and progress value to show. Each
 * call to step() sums the bytes per stem, measures speed against the oldest kept sample, builds
 * the readout and only then records the current sample, which the next calls measure from.
 */
#include "separation/StemTransfer.h"

#include "separation/StemLayout.h"

#include <QLocale>

#include <algorithm>

std::optional<StemTransfer::Readout> StemTransfer::step(double nowSeconds, const Stems& stems)
{
    if (!transferID || speedSamples.isEmpty())
        return std::nullopt;
    const Sample first = speedSamples.first();

    qint64 saved = 0;
    for (const qint64 count : transferBytes)
        saved += count;
    // A counter below the oldest sample's gives 0 here, not a negative speed.
    const qint64 sent = std::max<qint64>(bytesWrittenThisRun - first.bytes, 0);

    Readout readout;
    if (saved > 0) {
        QString head = byteText(saved);
        if (transferTotal)
            head += QStringLiteral(" of ") + byteText(*transferTotal);
        head += QStringLiteral(" on disk · ");

        QStringList waiting;
        for (const QString& name : stems.names) {
            if (!stems.files.contains(name) && !stems.errors.contains(name))
                waiting.append(name);
        }
        // While every stem still to come is in a phase of its own (verifying,
        // converting), its phase says more than a speed that has dropped to nothing.
        const bool allInPhase = !waiting.isEmpty() &&
                                std::all_of(waiting.begin(), waiting.end(),
                                            [&](const QString& name) { return stems.phases.contains(name); });
        if (allInPhase) {
            readout.message = head + StemLayout::capitalized(waiting.first()) + QStringLiteral(": ") +
                              stems.phases.value(waiting.first());
        } else {
            // The floor of 0.1 seconds keeps a repeated timestamp from dividing by zero. For
            // example, 3,000,000 bytes over 2 seconds reads 12.0 Mbps.
            const double seconds = std::max(nowSeconds - first.seconds, 0.1);
            const double megabits = double(sent) * 8 / seconds / 1'000'000;
            readout.message = head + QString::asprintf("%.1f Mbps", megabits);
        }
    }
    // The transfer fills the bar from transferBase to 100: with a base of 85, half the bytes gives
    // 92.5.
    if (transferTotal && *transferTotal > 0)
        readout.progress =
            transferBase + (100 - transferBase) * std::min(double(saved) / double(*transferTotal), 1.0);

    if (speedSamples.size() >= keptSamples)
        speedSamples.removeFirst();
    speedSamples.append({nowSeconds, bytesWrittenThisRun});
    return readout;
}

QString StemTransfer::byteText(qint64 count)
{
    return QLocale().formattedDataSize(count, 1, QLocale::DataSizeSIFormat);
}
