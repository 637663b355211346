/*
 * Turns song player state and numbers into display text, enabling flags and seek targets. Nothing
 * is stored between calls, so a caller passes the current values each time and applies what comes
 * back. sliderValue and zoomForSlider are inverses within the slider's range: zoom 8 gives 3, and
 * 3 gives 8.
 */
#include "views/SongEditorRules.h"

#include "audio/GorvaneTime.h"
#include "audio/PrintfText.h"
#include "views/WaveformViewport.h"

#include <algorithm>
#include <cmath>

namespace SongEditorRules
{

QString passageText(double startSeconds, double endSeconds)
{
    return gorvaneTime(startSeconds) + QStringLiteral(" – ") + gorvaneTime(endSeconds);
}

QString zoomReadout(double zoom)
{
    return printfText("%.0f×", zoom);
}

QString zoomAccessibleValue(double zoom)
{
    return printfText("%.1f×", zoom);
}

double sliderValue(double zoom)
{
    // Written as a negation so that NaN also gives 0, and log2 never sees zero or a negative zoom.
    if (!(zoom > 1))
        return 0;
    return std::min(std::log2(zoom), sliderMaximum);
}

double zoomForSlider(double value)
{
    return std::exp2(value);
}

QString volumePercent(double volume)
{
    // std::round takes halves away from zero, as the readout wants (12.5 → 13).
    return QString::number(std::llround(volume * 100)) + QLatin1Char('%');
}

Controls controls(const Inputs& in)
{
    const bool song = in.duration > 0;
    // Starting playback and exporting share this condition: a known tempo and a player that is not
    // busy.
    const bool canStart = !in.busy && in.detectedBPM > 0;
    Controls c;
    c.toolbarEnabled = song;
    c.clearLoopShown = in.loopEnabled || in.passageMarked;
    c.zoomOutEnabled = in.zoom > WaveformViewport::minimumZoom;
    c.zoomInEnabled = in.zoom < WaveformViewport::maximumZoom;
    c.fitEnabled = in.zoom > WaveformViewport::minimumZoom;
    c.playSymbol = in.playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
    c.playLabel = in.playing ? QStringLiteral("Pause") : QStringLiteral("Play");
    c.playHelp = c.playLabel + QStringLiteral("  (Space)");
    // A playing song can always be stopped, even while an export keeps the player busy.
    c.playEnabled = in.playing || canStart;
    c.returnHelp = in.loopEnabled ? QStringLiteral("Back to the start of the loop  (Ctrl+←)")
                                  : QStringLiteral("Back to the start  (Ctrl+←)");
    c.returnEnabled = song;
    c.exportEnabled = canStart;
    c.muteSymbol = in.muted ? QStringLiteral("speaker.slash.fill") : QStringLiteral("speaker.wave.2.fill");
    c.muteLabel = in.muted ? QStringLiteral("Unmute song") : QStringLiteral("Mute song");
    return c;
}

std::optional<double> returnTarget(double durationSeconds, bool loopEnabled, double loopStartSeconds)
{
    // The negated test also turns away a NaN duration.
    if (!(durationSeconds > 0))
        return std::nullopt;
    return loopEnabled ? loopStartSeconds : 0.0;
}

std::optional<double> adjustedSeek(double durationSeconds, double shownSeconds, int steps)
{
    if (!(durationSeconds > 0) || steps == 0)
        return std::nullopt;
    // With 200 s of song shown at 30 s, one step gives 35 / 200 = 0.175; near the ends the result
    // can fall below 0 or above 1.
    return (shownSeconds + steps * adjustStepSeconds) / durationSeconds;
}

} // namespace SongEditorRules
