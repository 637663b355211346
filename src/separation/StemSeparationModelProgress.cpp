#include "separation/StemSeparationModel.h"

#include <QFile>
#include <QStringDecoder>

#include <chrono>

namespace
{

// A status note is a line or two; anything longer is not a note and is left alone,
// so the once-a-second read stays small whatever the engine writes.
constexpr qint64 statusLimitBytes = 4096;

// The text of the staging folder's status note, or nothing when it cannot be read,
// is larger than a note or is not UTF-8.
std::optional<QString> readStatusNote(const QString& stage)
{
    QFile file(stage + QStringLiteral("/.status"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.read(statusLimitBytes + 1);
    if (bytes.size() > statusLimitBytes)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

void StemSeparationModel::startTransferUI(bool local)
{
    Q_UNUSED(local);
    player->reset();
    setExportMessage(QString());
    cancelWaveformTasks();
    setOverviews({});
    setWaveformErrors({});
    setWorking(true);
    setStemFiles({});
    setStemErrors({});
    setTransferPhases({});
    setCompletedStems(0);
    setElapsedSeconds(0);
    setProgress(0);
    setOutputFolder(QString());
    displayClock.start();
    progressTimer.start();
}

void StemSeparationModel::finishTransferUI()
{
    transfer.transferID.reset();
    progressTimer.stop();
    setWorking(false);
}

void StemSeparationModel::progressTick()
{
    setElapsedSeconds(int(displayClock.elapsed() / 1000));
    if (localStage.isEmpty()) {
        showTransferSpeed(true);
        return;
    }
    const std::optional<QString> note = readStatusNote(localStage);
    if (!note || note->isEmpty())
        return;
    setMessage(*note);
}

void StemSeparationModel::beginFill(bool selection)
{
    fillTimer.stop();
    assign(fillForPassage, selection, &StemSeparationModel::fillSelectionChanged);
    setServerFill(0.0);
    fillTimer.start();
}

void StemSeparationModel::fillTick()
{
    if (!fill)
        return;
    const double current = *fill;
    std::optional<double> reported;
    if (server.startupProgress)
        reported = server.startupProgress();
    const double target = reported.value_or(current);
    // Eases towards the server's fraction, and shows "full" only once the server does.
    double next = current + (target - current) * 0.08;
    if (target >= 1 && next > 0.995)
        next = 1;
    setServerFill(next);
}

void StemSeparationModel::showTransferSpeed(bool sample)
{
    Q_UNUSED(sample);
    // Seconds of a clock that never jumps with the wall clock, like the system uptime.
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::optional<StemTransfer::Readout> readout =
        transfer.step(now, {stemNames, files, errors, phases});
    if (!readout)
        return;
    if (readout->message)
        setMessage(*readout->message);
    if (readout->progress)
        setProgress(*readout->progress);
}
