/*
 * Converts between song times and x positions for one view. x() is the raw mapping and gives NaN
 * without a duration; the methods built on it turn that into a usable answer, such as 0 or no
 * handle.
 */
#include "views/WaveformGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

double WaveformGeometry::x(double seconds) const
{
    if (!(duration > 0))
        return std::numeric_limits<double>::quiet_NaN();
    // With duration 200, left 0.25, zoom 2 and width 800, second 100 lands at (0.5 - 0.25) * 2 *
    // 800 = 400.
    return (seconds / duration - left) * zoom * width;
}

double WaveformGeometry::clampedX(double seconds) const
{
    const double at = x(seconds);
    if (std::isnan(at))
        return 0;
    return std::clamp(at, 0.0, std::max(width, 0.0));
}

bool WaveformGeometry::visible(double seconds) const
{
    const double at = x(seconds);
    // Both comparisons are false for NaN, so nothing is visible without a song.
    return -visibleSlack <= at && at <= width + visibleSlack;
}

double WaveformGeometry::fractionAt(double at) const
{
    const double across = std::clamp(at / std::max(width, 1.0), 0.0, 1.0);
    const double fraction = left + across / std::max(zoom, 1.0);
    if (std::isnan(fraction))
        return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

double WaveformGeometry::gripCentre(double seconds) const
{
    // Below a width of 24 the two bounds cross, which std::clamp does not allow; here the right
    // bound wins.
    return std::min(std::max(clampedX(seconds), gripInset), width - gripInset);
}

std::optional<QRectF> WaveformGeometry::scrubHandle(double seconds, double height) const
{
    if (!visible(seconds))
        return std::nullopt;
    const double handleWidth = std::min(width, scrubHandleWidth);
    const double handleLeft =
        std::min(width - handleWidth, std::max(clampedX(seconds) - handleWidth / 2, 0.0));
    return QRectF(handleLeft, height - scrubHandleRise, handleWidth, scrubHandleHeight);
}
