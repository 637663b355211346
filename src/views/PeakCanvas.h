#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <span>
#include <vector>

// The song's peaks as one filled outline, one column per point of width whatever the
// song's length, laid on the waveform's well: the picture under the song waveform's
// overlays, made once per zoom, scroll, size and pixel ratio.
//
// Peaks are the largest absolute sample of each stretch of the song, 0…1 in normal
// audio; the overview is a coarser array of the same kind. Widths and heights are in
// points. Pure functions; any thread (the images are plain QImages).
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

// How the layers below the overlays look.
struct Look {
    QColor well;       // the background, inside rounded corners
    double wellRadius; // points
    QColor centreLine; // a 1-point line over the well, under the peaks
    double centreLineTop;
    QColor peaks;      // the outline's fill
    double dimOpacity; // the peaks' opacity right of the playhead
};

// The well with its centre line and the outline filled over it, twice: `dim` with the
// peaks at the look's dim opacity, `bright` with them at full strength over the dim
// ones. Both are `width` × `height` points at `pixelRatio` device pixels per point,
// premultiplied ARGB, transparent outside the well's rounded corners; their buffers
// are reused when the size is unchanged. No peaks (empty `halfHeights`): the well
// and line only.
void compose(const std::vector<float>& halfHeights, double width, double height, double pixelRatio,
             const Look& look, QImage& dim, QImage& bright);

// How much of device pixel (x, y) lies inside a rounded rectangle `wide` × `high`
// device pixels with corner radius `radius`, all in device pixels: 1 away from the
// corners, less on their curve, 0 outside.
float cornerCoverage(int x, int y, double wide, double high, double radius);

// The span of a Qt list, for the functions above.
inline std::span<const float> span(const QList<float>& list)
{
    return {list.constData(), size_t(list.size())};
}

} // namespace PeakCanvas
