#pragma once

#include "audio/StemMixer.h"
#include "views/StemViewport.h"

#include <QString>

#include <optional>

// The texts of the stems studio's transport, view bar, rows and lanes. Pure; any
// thread. Stem names are the model's lower-case names; `title` is the capitalised one.
namespace StemTrackTexts
{

// The loop readout: the hint while there is no loop, else "0:12.50 – 0:20.25".
QString loopReadout(const std::optional<StemLoopRange>& loop);
// "Viewing 0:30.00 – 0:45.00" for a song `duration` seconds long.
QString viewing(double duration, const StemViewport& viewport);
// The zoom readout ("4×") and its slider's accessibility value ("4.0×").
QString zoomReadout(double zoom);
QString zoomValue(double zoom);
// A volume 0…1 as a whole percent, halves away from zero ("50%").
QString percent(double volume);
// The row menu's export item for an original file with `extension` (empty: none).
QString exportOriginal(const QString& extension);
// The lane's help text, which tells about loop edges only while looping.
QString laneHelp(bool loopEnabled);
// The lane's accessibility label.
QString laneLabel(const QString& title);
// The transport's texts.
QString playLabel(bool playing);
QString playHelp(bool playing);
QString stopHelp(bool loopEnabled);

inline const QString loopHint = QStringLiteral("Drag across any track to mark the loop.");
inline const QString viewBarHelp =
    QStringLiteral("Move the zoomed view. You can also swipe sideways on the trackpad over the tracks.");

} // namespace StemTrackTexts
