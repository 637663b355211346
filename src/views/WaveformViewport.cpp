/*
 * Holds the zoom and scroll of the waveform view, signals real changes and computes centring
 * scrolls.
 */
#include "views/WaveformViewport.h"

#include <algorithm>
#include <cmath>

WaveformViewport::WaveformViewport(QObject* parent) : QObject(parent) {}

void WaveformViewport::setZoom(double value)
{
    // Written as !(a == b) so that a NaN on either side counts as a change.
    if (!(value == zoomValue)) {
        zoomValue = value;
        emit zoomChanged();
    }
}

void WaveformViewport::setScroll(double value)
{
    if (!(value == scrollValue)) {
        scrollValue = value;
        emit scrollChanged();
    }
}

void WaveformViewport::set(double zoom, double scroll)
{
    // A slot run directly by zoomChanged still sees the old scroll.
    setZoom(zoom);
    setScroll(scroll);
}

double WaveformViewport::centredScroll(double fraction, double zoom)
{
    if (!(zoom > 1) || std::isnan(fraction))
        return 0;
    const double visible = 1 / zoom;
    // At zoom 4, fraction 0.5 gives (0.5 - 0.125) / 0.75 = 0.5, while 0.1 comes out negative and
    // is held to 0.
    return std::clamp((std::clamp(fraction, 0.0, 1.0) - visible / 2) / (1 - visible), 0.0, 1.0);
}
