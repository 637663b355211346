#pragma once

#include <optional>

class TempoModel;
class WaveformViewport;

// The song editor's two moves of the viewport and the time they centre on. Main
// thread only.
namespace WaveformZoom
{

// Seconds ahead of the output that the moving playhead shows, so the line meets the
// sound rather than trailing it.
inline constexpr double heardAhead = 0.02;

// The time the song editor shows (playhead, time readout, zoom centre), in seconds:
// the scrub preview (a song fraction) while one is set, else the heard position while
// the song plays, else the parked playhead.
double shownTime(TempoModel& model, std::optional<double> seekPreview);

// Zooms to `requested` (held to 1…1024) around `shownSeconds`, which stays in the
// middle of the view unless the song's ends are near. Nothing happens without a song
// or when the zoom is already set. With `step` (buttons, Fit and the menu) the loop
// markers follow the new view unless the user placed them.
void changeZoom(WaveformViewport& viewport, TempoModel& model, double shownSeconds, double requested,
                bool step);

// Scrolls, at the current zoom, so that `seconds` is in the middle of the view (or as
// near as the song's ends allow). Nothing without a song (`durationSeconds` ≤ 0).
void showTime(WaveformViewport& viewport, double durationSeconds, double seconds);

} // namespace WaveformZoom
