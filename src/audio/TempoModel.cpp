/*
 * Fills in the services a caller left empty, forwards the static analysis calls, and stores
 * property writes, notifying the views of real changes. The plain setters go through assign(),
 * which compares, stores, then emits. setFineCents, setVolume and setIsMuted spell that sequence
 * out, because their side effect must run even for an unchanged value, between the store and the
 * signal. Values are kept as given: no setter here clamps one or checks it against another
 * property.
 */
#include "audio/TempoModel.h"

#include "audio/GaplessLoopScheduler.h"
#include "audio/OutputWatch.h"
#include "audio/SongKeyAnalyzer.h"
#include "platform/DialogFileChooser.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"

#include <QTimer>
#include <cmath>

namespace
{

// A double "changes" unless it is equal, NaN to NaN included, so that writing NaN
// twice does not notify twice.
bool differs(double a, double b)
{
    if (std::isnan(a) && std::isnan(b))
        return false;
    // A NaN against a number lands here and is unequal, so going from 120 to NaN notifies. 0.0 and
    // -0.0 are equal, so that write is dropped.
    return a != b;
}

// For two doubles the plain overload above wins over this template, which keeps the NaN rule in
// force inside assign().
template <typename T> bool differs(const T& a, const T& b)
{
    return !(a == b);
}

} // namespace

template <typename T> void TempoModel::assign(T& field, const T& value, void (TempoModel::*changed)())
{
    if (!differs(field, value))
        return;
    // Stored before the signal, so a slot that reads the property sees the new value, and one that
    // writes the same value back returns at the test above instead of looping.
    field = value;
    emit(this->*changed)();
}

TempoModel::TempoModel(QObject* parent) : TempoModel(Services{}, parent) {}

// The engine is declared after the watch and comes and goes with the graph, so the lambda looks it
// up at each call instead of holding a pointer.
TempoModel::TempoModel(Services given, QObject* parent)
    : QObject(parent), services(std::move(given)), metersObject(new PlaybackMeters(this)),
      outputWatch(new OutputWatch([this] { return engine.get(); }, [this] { outputLost(); }, this))
{
    auto& analysis = services.analysis;
    if (!analysis.estimateKey)
        analysis.estimateKey = [](const QString& url) { return SongKeyAnalyzer::estimate({url}); };
    if (!analysis.estimateBPM)
        analysis.estimateBPM = &TempoAnalysis::estimateBPM;
    // A lambda, because the function's third parameter, the stop token, does not fit this
    // signature; the default token never requests a stop.
    if (!analysis.makeWaveform)
        analysis.makeWaveform = [](const QString& url, int columns) {
            return TempoAnalysis::makeWaveform(url, columns);
        };
    if (!services.fileChooser)
        services.fileChooser = std::make_shared<DialogFileChooser>();
}

TempoModel::~TempoModel()
{
    // Done in the body, while every member is still alive.
    releaseGraph();
}

double TempoModel::estimateBPM(const QString& url)
{
    return TempoAnalysis::estimateBPM(url);
}

TempoAnalysis::Waveform TempoModel::makeWaveform(const QString& url, int columns)
{
    return TempoAnalysis::makeWaveform(url, columns);
}

std::vector<float> TempoModel::reducePeaks(const std::vector<float>& peaks, int factor)
{
    return TempoAnalysis::reducePeaks(peaks, factor);
}

void TempoModel::setFileName(const QString& value)
{
    assign(fileNameValue, value, &TempoModel::fileNameChanged);
}

void TempoModel::setKeyEstimate(const std::optional<SongKeyEstimate>& value)
{
    assign(keyEstimateValue, value, &TempoModel::keyEstimateChanged);
}

void TempoModel::setDetectedBPM(double value)
{
    assign(detectedBPMValue, value, &TempoModel::detectedBPMChanged);
}

void TempoModel::setSourceBPM(double value)
{
    assign(sourceBPMValue, value, &TempoModel::sourceBPMChanged);
}

void TempoModel::setTargetBPM(double value)
{
    assign(targetBPMValue, value, &TempoModel::targetBPMChanged);
}

// Does not re-apply the live pitch itself; that takes updatePitch().
void TempoModel::setSemitones(double value)
{
    assign(semitonesValue, value, &TempoModel::semitonesChanged);
}

void TempoModel::setFineCents(double value)
{
    const bool changed = differs(fineCentsValue, value);
    fineCentsValue = value;
    // Cleared even when the value is unchanged, so code that wants the flag set must do so after
    // this call.
    tunedToReferenceValue = false;
    // Needs the new value in place: pitchCents() computes from the fields, so 2 semitones and -15
    // cents give 185.
    updatePitch();
    if (changed)
        emit fineCentsChanged();
}

void TempoModel::setStatus(const QString& value)
{
    assign(statusValue, value, &TempoModel::statusChanged);
}

void TempoModel::setPlaying(bool value)
{
    assign(playingValue, value, &TempoModel::playingChanged);
}

void TempoModel::setBusy(bool value)
{
    assign(busyValue, value, &TempoModel::busyChanged);
}

void TempoModel::setVolume(double value)
{
    const bool changed = differs(volumeValue, value);
    volumeValue = value;
    applyOutputVolume();
    if (changed)
        emit volumeChanged();
}

void TempoModel::setIsMuted(bool value)
{
    const bool changed = isMutedValue != value;
    isMutedValue = value;
    // The volume itself is untouched by muting, so 0.8 is still there on unmuting.
    applyOutputVolume();
    if (changed)
        emit isMutedChanged();
}

void TempoModel::setWaveform(const QList<float>& value)
{
    assign(waveformValue, value, &TempoModel::waveformChanged);
}

void TempoModel::setWaveformOverview(const QList<float>& value)
{
    assign(waveformOverviewValue, value, &TempoModel::waveformOverviewChanged);
}

void TempoModel::setDuration(double value)
{
    assign(durationValue, value, &TempoModel::durationChanged);
}

void TempoModel::setSelectPassage(bool value)
{
    assign(selectPassageValue, value, &TempoModel::selectPassageChanged);
}

// The order of the two markers is not checked, and locatorsSetByUserValue stays as it was.
void TempoModel::setLoopStart(double value)
{
    assign(loopStartValue, value, &TempoModel::loopStartChanged);
}

void TempoModel::setLoopEnd(double value)
{
    assign(loopEndValue, value, &TempoModel::loopEndChanged);
}

void TempoModel::setLoopEnabled(bool value)
{
    assign(loopEnabledValue, value, &TempoModel::loopEnabledChanged);
}

// Changes the stored position only; seek() is the call that moves playback.
void TempoModel::setPlayhead(double value)
{
    assign(playheadValue, value, &TempoModel::playheadChanged);
}
