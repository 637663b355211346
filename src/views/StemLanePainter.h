#pragma once

#include "audio/StemMixer.h"
#include "views/StemEnvelope.h"
#include "views/StemViewport.h"

#include <QPixmap>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

// How a stem lane looks and where its overlays go, as plain values and painting
// functions: the well with the centre line and the envelope (one cached picture),
// then the placeholder text, the loop overlay and the playhead on top. Sizes in
// points. Main thread for the painting (QPainter, QPixmap); the geometry is pure.
namespace StemLanePainter
{

inline constexpr double cornerRadius = 6;
inline constexpr double handleWidth = 11;
inline constexpr double handleHeight = 13;
inline constexpr double edgeWidth = 2;
inline constexpr double playheadWidth = 2;
// The opacity of a stem that plays silent (muted, soloed away, volume 0).
inline constexpr double silentOpacity = 0.36;
inline constexpr double placeholderInset = 7;

// 56 points for sets of fewer than five stems, 44 for larger ones.
double laneHeight(int stemCount);

// Where the loop overlay goes on a lane `width` wide: the region from x1 to x2 (held
// to the lane), and each edge's line and handle offsets when that edge lies within a
// point of the lane.
struct LoopOverlay {
    double x1 = 0, x2 = 0;
    struct Edge {
        double x;      // the edge's position, not held to the lane
        double line;   // the 2-point line's left side
        double handle; // the handle's left side
        bool operator==(const Edge&) const = default;
    };
    std::optional<Edge> start, end;
    bool operator==(const LoopOverlay&) const = default;
};
// Nothing when looping is off, without a song or without a range to show.
std::optional<LoopOverlay> loopOverlay(bool loopEnabled, const std::optional<StemLoopRange>& shown,
                                       double duration, const StemViewport& viewport, double width);

// The left side of the 2-point playhead centred on x and kept inside the lane.
double playheadLeft(double x, double width);

// What one lane shows besides its picture.
struct Scene {
    double width = 0, height = 0;
    QString placeholder; // shown instead of the envelope when not empty
    std::optional<LoopOverlay> overlay;
    std::optional<double> playheadX; // points; nothing when off the lane
    bool operator==(const Scene&) const = default;
};

// The rectangle a playhead at x covers, for redrawing only what a frame moves.
QRectF playheadRect(std::optional<double> x, double width, double height);

// The lane's picture: the well, the centre line and, when given, the envelope at
// `opacity`, `width` × `height` points at `ratio` device pixels per point.
QImage picture(const StemEnvelope* envelope, double opacity, double width, double height, double ratio);

// Draws `scene` over `picture` inside `dirty`.
void paint(QPainter& painter, const Scene& scene, const QPixmap& picture, const QRectF& dirty);

} // namespace StemLanePainter

// The lane's picture kept between frames: rebuilt only when the envelope, its
// opacity, the lane's size or the pixel ratio change, so playing frames only copy it.
// Main thread.
class StemLaneCache
{
public:
    const QPixmap& picture(const std::optional<StemEnvelope>& envelope, double opacity, double width,
                           double height, double ratio);
    int rebuilds() const { return count; }

private:
    struct Key {
        std::optional<StemEnvelope> envelope;
        double opacity = -1, width = -1, height = -1, ratio = -1;
        bool operator==(const Key&) const = default;
    };
    Key key;
    QPixmap pixmap;
    int count = 0;
};
