// Choosing and loading a song: the background analysis, the restore of a saved
// practice state, and the capture of the current one.
#include "audio/TempoModel.h"

#include "audio/MainThread.h"
#include "audio/PrintfText.h"
#include "platform/AppError.h"
#include "platform/FileChooser.h"
#include "platform/StartFolders.h"

#include <QFileInfo>
#include <QThreadPool>
#include <algorithm>
#include <cmath>

namespace
{

// Songs at 160 BPM or faster are taken as double time.
constexpr double halveFrom = 160.0;
// A restored loop end may overshoot the song by this much (seconds) and is then cut.
constexpr double loopEndTolerance = 0.01;

} // namespace

void TempoModel::open()
{
    FileChooser::OpenRequest request;
    request.nameFilters = {tr("Audio files (*.wav *.wave *.aif *.aiff *.aifc *.mp3)")};
    request.allowsOtherFileTypes = true;
    if (auto path = services.fileChooser->chooseFileToOpen(request))
        load(*path);
}

void TempoModel::load(const QString& url, std::optional<PracticeState> restore)
{
    // A new song gets a graph of its own, made by its first play().
    releaseGraph();
    const bool newFile = url != sourceFile;
    sourceFile = url;
    // The next open panel starts beside it.
    StartFolders::songOpened(url);
    setKeyEstimate(std::nullopt);
    setSelectPassage(false);
    if (tunedToReferenceValue)
        setFineCents(0);
    locatorsSetByUserValue = false;
    setWaveform({});
    setWaveformOverview({});
    setDuration(0);
    setLoopStart(0);
    setLoopEnd(0);
    setPlayhead(0);
    setFileName(QFileInfo(url).fileName());
    setBusy(true);
    setStatus(QStringLiteral("Analyzing tempo…"));
    // Told once the model is in its loading state, so a listener sees a consistent one.
    if (newFile)
        emit stemSourceURLChanged();

    // The work item touches no model state; it only posts blocks back, and the
    // blocks of a song that is no longer current are dropped there.
    QPointer<TempoModel> model(this);
    Analysis analysis = services.analysis;
    QThreadPool::globalInstance()->start([model, analysis, url, restore]() {
        // The key never fails a load: an analyser that throws counts as unreadable audio.
        SongKeyEstimate key(std::nullopt, std::nullopt, true);
        try {
            key = analysis.estimateKey(url);
        } catch (const std::exception&) {
        }
        postToMainThread(model, [url, key](TempoModel& m) { m.publishKey(url, key); });

        AnalysisResult result;
        try {
            result.detectedBPM = analysis.estimateBPM(url);
            TempoAnalysis::Waveform waveform = analysis.makeWaveform(url, waveformColumns);
            const std::vector<float> overview = TempoAnalysis::reducePeaks(waveform.peaks, overviewFactor);
            result.peaks = QList<float>(waveform.peaks.begin(), waveform.peaks.end());
            result.overview = QList<float>(overview.begin(), overview.end());
            result.durationSeconds = waveform.durationSeconds;
        } catch (const std::exception& error) {
            postToMainThread(model, [url, message = QString::fromUtf8(error.what())](TempoModel& m) {
                m.publishFailure(url, message);
            });
            return;
        }
        result.sourceBPM = result.detectedBPM >= halveFrom ? result.detectedBPM / 2 : result.detectedBPM;
        postToMainThread(model, [url, result = std::move(result), restore](TempoModel& m) mutable {
            m.publishResults(url, std::move(result), restore);
        });
    });
}

void TempoModel::publishKey(const QString& url, const SongKeyEstimate& estimate)
{
    if (url != sourceFile)
        return;
    setKeyEstimate(estimate);
}

void TempoModel::publishResults(const QString& url, AnalysisResult result,
                                std::optional<PracticeState> restore)
{
    if (url != sourceFile)
        return;
    setWaveform(result.peaks);
    setWaveformOverview(result.overview);
    setDuration(result.durationSeconds);
    setLoopEnd(result.durationSeconds);
    setDetectedBPM(result.detectedBPM);
    if (restore && restore->isValid()) {
        restoreState(*restore);
    } else {
        setSourceBPM(result.sourceBPM);
        setTargetBPM(result.sourceBPM);
        setStatus(
            printfText("Estimated tempo: %.1f BPM. Verify by listening; half/double time can be ambiguous.",
                       result.sourceBPM));
    }
    setBusy(false);
}

void TempoModel::publishFailure(const QString& url, const QString& message)
{
    if (url != sourceFile)
        return;
    setStatus(QStringLiteral("Could not analyze: ") + message);
    setBusy(false);
}

void TempoModel::restoreState(const PracticeState& state)
{
    setSourceBPM(state.sourceBPM);
    setTargetBPM(state.targetBPM);
    setSemitones(std::clamp(std::round(state.semitones), -6.0, 6.0));
    setFineCents(std::clamp(state.fineCents, -100.0, 100.0));

    const double length = durationValue;
    if (state.loopStart && state.loopEnd && *state.loopStart >= 0 && *state.loopEnd > *state.loopStart &&
        *state.loopEnd <= length + loopEndTolerance) {
        locatorsSetByUserValue = true;
        setLoopStart(*state.loopStart);
        setLoopEnd(std::min(length, *state.loopEnd));
        setLoopEnabled(state.loopEnabled);
    }

    double position = state.position;
    if (std::isnan(position) || position < 0)
        position = 0;
    setPlayhead(std::min(position, length));

    QString text = printfText("Reopened with your settings: %.0f BPM", targetBPMValue);
    text += semitonesValue != 0 ? printfText(", %+.0f semitones.", semitonesValue) : QStringLiteral(".");
    setStatus(text);
}

PracticeState TempoModel::captureState()
{
    PracticeState state;
    state.sourceBPM = sourceBPMValue;
    state.targetBPM = targetBPMValue;
    state.semitones = semitonesValue;
    state.fineCents = fineCentsValue;
    state.loopEnabled = loopEnabledValue;
    if (locatorsSetByUserValue || loopEnabledValue) {
        state.loopStart = loopStartValue;
        state.loopEnd = loopEndValue;
    }
    std::optional<double> heard = playingValue ? heardPlayhead(0) : std::nullopt;
    state.position = heard.value_or(playheadValue);
    return state;
}
