/*
 * Builds display strings from plain values and keeps no changing state. Times go through
 * gorvaneTime() and are joined by one shared dash, so the loop readout and the view bar read
 * alike; several other functions choose between fixed wordings by a flag.
 */
#include "views/StemTrackTexts.h"

#include "audio/GorvaneTime.h"
#include "audio/PrintfText.h"

#include <cmath>

namespace StemTrackTexts
{

namespace
{

// Space, en dash, space.
const QString rangeDash = QStringLiteral(" \u2013 ");

} // namespace

QString loopReadout(const std::optional<StemLoopRange>& loop)
{
    if (!loop)
        return loopHint;
    return gorvaneTime(loop->lower) + rangeDash + gorvaneTime(loop->upper);
}

QString viewing(double duration, const StemViewport& viewport)
{
    // The viewport holds fractions of the song, so both edges scale by the duration: 60 seconds
    // with left 0.5 and zoom 4 run from 30 to 60 × (0.5 + 0.25) = 45.
    return QStringLiteral("Viewing ") + gorvaneTime(duration * viewport.left) + rangeDash +
           gorvaneTime(duration * (viewport.left + viewport.span()));
}

QString zoomReadout(double zoom)
{
    return printfText("%.0f", zoom) + QChar(0x00D7);
}

QString zoomValue(double zoom)
{
    return printfText("%.1f", zoom) + QChar(0x00D7);
}

QString percent(double volume)
{
    // A volume of 0.125 gives 12.5, which llround turns into 13%.
    return QString::number(std::llround(volume * 100)) + QLatin1Char('%');
}

QString exportOriginal(const QString& extension)
{
    // "wav" is shown as "WAV"; with no extension the item reads "Export Original audio…".
    const QString shown = extension.isEmpty() ? QStringLiteral("audio") : extension.toUpper();
    return QStringLiteral("Export Original ") + shown + QStringLiteral("\u2026");
}

QString laneHelp(bool loopEnabled)
{
    if (loopEnabled)
        return QStringLiteral(
            "Drag across this waveform to loop the same passage on all tracks. Drag the green "
            "or orange handle to move a loop edge; hold Alt while dragging for fine moves. "
            "Zoom in for more detail.");
    return QStringLiteral("Click or drag to move all tracks together");
}

QString laneLabel(const QString& title)
{
    return title + QStringLiteral(" waveform, song position");
}

QString playLabel(bool playing)
{
    return playing ? QStringLiteral("Pause mix") : QStringLiteral("Play mix");
}

QString playHelp(bool playing)
{
    return playing ? QStringLiteral("Pause  (Space)") : QStringLiteral("Play all tracks  (Space)");
}

QString stopHelp(bool loopEnabled)
{
    return loopEnabled ? QStringLiteral("Stop and go to the start of the loop")
                       : QStringLiteral("Stop and go to the start");
}

} // namespace StemTrackTexts
