// Moving the playhead and the loop markers, switching the loop, the marked passage
// and the fine tuning to the song's reference pitch.
#include "audio/TempoModel.h"

#include <algorithm>
#include <cmath>

namespace
{

// The smallest distance (seconds) a dragged marker keeps from the other one.
constexpr double markerGap = 0.1;

} // namespace

// Sets each marker a quarter of durationValue / zoom away from the centre. For a 200 s song at
// zoom 2 around 100 s, half is 200 / (4 * 2) = 25, giving 75 s and 125 s; around 10 s the start
// would be -15 s and is held at 0.
void TempoModel::placeZoomLocators(double centreSeconds, double zoom)
{
    if (locatorsSetByUserValue || loopEnabledValue || !(durationValue > 0))
        return;
    // A view that has not measured itself yet can pass NaN or infinity; storing
    // that would poison the markers and every later playback.
    if (!std::isfinite(centreSeconds) || !std::isfinite(zoom))
        return;
    const double half = durationValue / (4 * zoom);
    setLoopStart(zoom <= 1 ? 0.0 : std::max(0.0, centreSeconds - half));
    setLoopEnd(zoom <= 1 ? durationValue : std::min(durationValue, centreSeconds + half));
}

void TempoModel::setPassage(double startSeconds, double endSeconds)
{
    // Stated as what must hold, so that a NaN in either bound fails the test and leaves playback
    // and markers untouched.
    if (!(0 <= startSeconds && startSeconds < endSeconds && endSeconds <= durationValue))
        return;
    if (playingValue)
        stop();
    setSelectPassage(true);
    locatorsSetByUserValue = true;
    setLoopStart(startSeconds);
    setLoopEnd(endSeconds);
    setLoopEnabled(true);
    setPlayhead(startSeconds);
}

void TempoModel::clearLoop()
{
    if (playingValue)
        stop();
    setLoopEnabled(false);
    // With this flag down and the loop off, placeZoomLocators() may move the markers again.
    locatorsSetByUserValue = false;
    setSelectPassage(false);
    setLoopStart(0);
    setLoopEnd(durationValue);
}

void TempoModel::setLocator(bool start, double fraction)
{
    if (!(durationValue > 0))
        return;
    locatorsSetByUserValue = true;
    double t = fraction * durationValue;
    if (std::isnan(t) || t < 0)
        t = 0;
    t = std::min(t, durationValue);
    // The marker not being dragged stays put: with the end at 10 s, a start dragged to 12 s lands
    // on 9.9 s. Close to either edge of the song the gap gives way to the range 0 to
    // durationValue.
    if (start)
        setLoopStart(std::min(t, std::max(loopEndValue - markerGap, 0.0)));
    else
        setLoopEnd(std::max(t, std::min(loopStartValue + markerGap, durationValue)));
    if (playingValue)
        stop();
}

void TempoModel::seek(double fraction)
{
    if (!(durationValue > 0) || !std::isfinite(fraction))
        return;
    const bool wasPlaying = playingValue;
    if (wasPlaying)
        stop();
    setPlayhead(std::clamp(fraction * durationValue, 0.0, durationValue));
    // The end marker itself counts as outside, so a seek onto it also switches the loop off.
    if (loopEnabledValue && (playheadValue < loopStartValue || playheadValue >= loopEndValue))
        setLoopEnabled(false);
    // A seek to the very end leaves playback stopped.
    if (wasPlaying && playheadValue < durationValue)
        play();
}

void TempoModel::toggleLoop()
{
    setLoopEnabled(!loopEnabledValue);
    if (loopEnabledValue)
        locatorsSetByUserValue = true;
    // Restarting after the flag has changed makes play() run with the new loop setting.
    if (playingValue) {
        stop();
        play();
    }
}

void TempoModel::playFromLoop()
{
    if (loopEnabledValue && loopEndValue > loopStartValue)
        setPlayhead(loopStartValue);
    play();
}

std::optional<std::pair<double, double>> TempoModel::selectedPassage() const
{
    const bool fits = std::isfinite(durationValue) && loopStartValue >= 0 && loopEndValue <= durationValue &&
                      loopEndValue > loopStartValue;
    // Markers at 0 and 200 s in a 200 s song select nothing in particular; 0 and 150 s are a
    // passage. Whether the loop is on plays no part.
    const bool wholeSong = !(loopStartValue > 0 || loopEndValue < durationValue);
    if (!fits || wholeSong)
        return std::nullopt;
    return std::pair{loopStartValue, loopEndValue};
}

void TempoModel::tuneTo440()
{
    if (!keyEstimateValue || !keyEstimateValue->tuning)
        return;
    const std::optional<double> correction = keyEstimateValue->tuning->correctionCents();
    if (!correction)
        return;
    setFineCents(*correction);
    tunedToReferenceValue = true;
}

void TempoModel::resetTuning()
{
    setSemitones(0);
    setFineCents(0);
}
