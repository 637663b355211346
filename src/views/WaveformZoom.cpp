/*
 * Picks the time the editor shows and moves the viewport around a given time. The viewport does
 * not clamp, so the zoom is limited here and the scroll comes ready limited from centredScroll().
 */
#include "views/WaveformZoom.h"

#include "audio/TempoModel.h"
#include "views/WaveformViewport.h"

#include <algorithm>
#include <cmath>

namespace WaveformZoom
{

double shownTime(TempoModel& model, std::optional<double> seekPreview)
{
    if (seekPreview)
        return *seekPreview * model.duration();
    if (const auto heard = model.heardPlayhead(heardAhead))
        return *heard;
    return model.playhead();
}

void changeZoom(WaveformViewport& viewport, TempoModel& model, double shownSeconds, double requested,
                bool step)
{
    const double duration = model.duration();
    // NaN would pass through the min and max below and reach the viewport.
    if (!(duration > 0) || std::isnan(requested))
        return;
    const double zoom =
        std::min(std::max(requested, WaveformViewport::minimumZoom), WaveformViewport::maximumZoom);
    // Compared after limiting: a request for 2048 at zoom 1024 stops here, with scroll and
    // locators untouched.
    if (zoom == viewport.zoom())
        return;
    const double centre = std::clamp(shownSeconds, 0.0, duration);
    viewport.setZoom(zoom);
    viewport.setScroll(WaveformViewport::centredScroll(centre / duration, zoom));
    if (step)
        model.placeZoomLocators(centre, zoom);
}

void showTime(WaveformViewport& viewport, double durationSeconds, double seconds)
{
    if (!(durationSeconds > 0))
        return;
    viewport.setScroll(WaveformViewport::centredScroll(seconds / durationSeconds, viewport.zoom()));
}

} // namespace WaveformZoom
