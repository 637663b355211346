#pragma once

#include <QColor>
#include <QList>
#include <QPixmap>
#include <QPolygonF>
#include <span>
#include <vector>

// The song's peaks as one filled outline, one column per point of width whatever the
// song's length, so the outline never has more than 4 × columns + 1 corners.
//
// Peaks are the largest absolute sample of each stretch of the song, 0…1 in normal
// audio; the overview is a coarser array of the same kind. Widths and heights are in
// points. Pure functions; any thread except render(), which makes a Qt image (main
// thread, like every drawing).
namespace PeakCanvas
{

// More full-resolution peaks than this in one column, and the overview is scanned
// instead, so zooming out never scans the whole song for every column.
inline constexpr double overviewThreshold = 64;
// A full-scale peak reaches this share of the height above and below the centre.
inline constexpr double heightShare = 0.44;
// Silence still draws a hairline band (1 point high) along the centre.
inline constexpr double minimumHalfHeight = 0.5;

// The column count for a canvas `width` points wide: ceil(width), at least 1.
int columnCount(double width);

// Whether the overview stands in for the peaks at this width and zoom.
bool usesOverview(std::span<const float> peaks, std::span<const float> overview, double width, double zoom);

// The half-height of the outline in each column, for a canvas `width` × `height`
// showing the share 1/`zoom` of the song from fraction `left`. Empty when there are no
// peaks to draw.
std::vector<float> halfHeights(std::span<const float> peaks, std::span<const float> overview, double width,
                               double zoom, double left, double height);

// The stepped outline around the columns, mirrored about the centre line of a canvas
// `height` points high.
QPolygonF outline(const std::vector<float>& halfHeights, double height);

// The filled outline in `colour`, on a transparent canvas `width` × `height` points at
// `pixelRatio` device pixels per point. A null pixmap for an empty canvas.
QPixmap render(std::span<const float> peaks, std::span<const float> overview, double width, double height,
               double zoom, double left, double pixelRatio, const QColor& colour);

// The span of a Qt list, for the functions above.
inline std::span<const float> span(const QList<float>& list)
{
    return {list.constData(), size_t(list.size())};
}

} // namespace PeakCanvas
