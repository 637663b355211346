/*
 * Forces a viewport into range; at zoom 4, left stops at 0.75.
 */
#include "views/StemViewport.h"

#include <algorithm>
#include <cmath>

void StemViewport::clamp()
{
    zoom = std::isnan(zoom) ? 1 : std::min(std::max(zoom, 1.0), maxZoom);
    left = std::isnan(left) ? 0 : std::min(std::max(left, 0.0), 1 - 1 / zoom);
}
