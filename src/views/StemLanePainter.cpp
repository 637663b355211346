/*
 * Computes where a lane's overlays go and paints the lane in two layers. picture() renders the
 * slow part, the well and the envelope, into an image that StemLaneCache keeps as a pixmap;
 * paint() copies the dirty part of it and draws the placeholder, loop and playhead on top. The
 * geometry functions map song time to points with the same formula as StemLanes::x(), so the drawn
 * handles sit where presses look for them. The pixmap given to paint() must have been made for the
 * scene's width and height.
 */
#include "views/StemLanePainter.h"

#include "views/Theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace StemLanePainter
{

double laneHeight(int stemCount)
{
    return stemCount < 5 ? 56 : 44;
}

// Converts both loop ends to lane points, then holds the region to the lane but drops an edge that
// lies more than a point outside. With a 200 s song, a view from 0.25 spanning 0.5 and a 500-point
// lane, a loop of 40–120 s maps to −50 and 350: the region runs from 0 to 350, there is no start
// edge, and the end edge has its line at 349 and its handle at 344.5.
std::optional<LoopOverlay> loopOverlay(bool loopEnabled, const std::optional<StemLoopRange>& shown,
                                       double duration, const StemViewport& viewport, double width)
{
    // Written as !(duration > 0) so that a NaN duration is turned away as well as zero, before the
    // divisions below.
    if (!loopEnabled || !(duration > 0) || !shown)
        return std::nullopt;
    const double xa = ((shown->lower / duration) - viewport.left) / viewport.span() * width;
    const double xb = ((shown->upper / duration) - viewport.left) / viewport.span() * width;
    LoopOverlay overlay;
    overlay.x1 = std::min(std::max(xa, 0.0), width);
    overlay.x2 = std::min(std::max(xb, 0.0), width);
    const auto edge = [width](double x) -> std::optional<LoopOverlay::Edge> {
        if (!(x >= -1 && x <= width + 1))
            return std::nullopt;
        return LoopOverlay::Edge{x,
                                 std::min(std::max(x - edgeWidth / 2, 0.0), std::max(width - edgeWidth, 0.0)),
                                 std::min(std::max(x - handleWidth / 2, 0.0), width - handleWidth)};
    };
    overlay.start = edge(xa);
    overlay.end = edge(xb);
    return overlay;
}

double playheadLeft(double x, double width)
{
    // The inner maximum keeps the upper bound from going negative on a lane narrower than the
    // playhead. At x = 0 the line starts at 0 instead of −1, so it stays fully visible at either
    // end.
    return std::min(std::max(x - playheadWidth / 2, 0.0), std::max(width - playheadWidth, 0.0));
}

QRectF playheadRect(std::optional<double> x, double width, double height)
{
    if (!x)
        return {};
    return QRectF(playheadLeft(*x, width), 0, playheadWidth, height);
}

QImage picture(const StemEnvelope* envelope, double opacity, double width, double height, double ratio)
{
    // Sizes are rounded up to whole device pixels and kept to at least 1 × 1, because a painter
    // cannot be opened on an empty image.
    QImage image(std::max(1, int(std::ceil(width * ratio))), std::max(1, int(std::ceil(height * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before painting, so that the drawing below can use points while the image holds device
    // pixels.
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        // The inner block ends this painter before the image is handed to drawBars(); an image can
        // have only one active painter at a time.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::well());
        painter.drawRoundedRect(QRectF(0, 0, width, height), cornerRadius, cornerRadius);
        // A one-point line centred on the middle: at height 56 it covers 27.5 to 28.5.
        painter.fillRect(QRectF(0, height / 2 - 0.5, width, 1), Theme::white(0.08));
    }
    if (envelope)
        envelope->drawBars(image, width, height, opacity, cornerRadius);
    return image;
}

namespace
{

// The lane is cut to its rounded rectangle; shapes that reach into a corner are
// intersected with it, the rest (nearly everything) are plain rectangles.
void fillInLane(QPainter& painter, const QRectF& shape, const QColor& colour, double width, double height,
                double radius = 0)
{
    // Tests x alone, so a shape near either side takes the slower path route even if it stays
    // clear of the corners vertically.
    const bool inCorner = shape.left() < cornerRadius || shape.right() > width - cornerRadius;
    if (!inCorner && radius == 0) {
        painter.fillRect(shape, colour);
        return;
    }
    QPainterPath path;
    if (radius > 0)
        path.addRoundedRect(shape, radius, radius);
    else
        path.addRect(shape);
    if (inCorner) {
        QPainterPath lane;
        lane.addRoundedRect(QRectF(0, 0, width, height), cornerRadius, cornerRadius);
        path = path.intersected(lane);
    }
    // Antialiasing is needed for the curved outline and is switched off again afterwards, so the
    // plain rectangles that follow are filled without it.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, colour);
    painter.setRenderHint(QPainter::Antialiasing, false);
}

void paintEdge(QPainter& painter, const LoopOverlay::Edge& edge, const QColor& colour, double width,
               double height)
{
    fillInLane(painter, QRectF(edge.line, 0, edgeWidth, height), colour, width, height);
    const QRectF grip(edge.handle, 0, handleWidth, handleHeight);
    fillInLane(painter, grip, colour, width, height, 3);
    // Three grip lines, 5 × 1, 1.5 apart, centred on the handle.
    const double top = grip.center().y() - (3 + 2 * 1.5) / 2;
    for (int i = 0; i < 3; ++i)
        painter.fillRect(QRectF(grip.center().x() - 2.5, top + i * 2.5, 5, 1), Theme::black(0.55));
}

} // namespace

void paint(QPainter& painter, const Scene& scene, const QPixmap& picture, const QRectF& dirty)
{
    const double ratio = picture.devicePixelRatio();
    // drawPixmap() takes the source rectangle in the pixmap's own pixels but the target in points.
    // At ratio 2, a dirty span of 10–20 points reads pixels 20–40.
    const QRectF source(dirty.left() * ratio, dirty.top() * ratio, dirty.width() * ratio,
                        dirty.height() * ratio);
    painter.drawPixmap(dirty, picture, source);

    if (!scene.placeholder.isEmpty()) {
        painter.setFont(Theme::font(Theme::TextStyle::Caption2));
        painter.setPen(Theme::secondaryLabel());
        painter.drawText(QRectF(placeholderInset, 0, scene.width - placeholderInset, scene.height),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, scene.placeholder);
    }
    if (const auto& overlay = scene.overlay) {
        // When the loop is scrolled fully off one side, x1 and x2 are held to the same end; the
        // region then has zero width and intersects() is false.
        const QRectF region(overlay->x1, 0, std::max(overlay->x2 - overlay->x1, 0.0), scene.height);
        if (region.intersects(dirty))
            fillInLane(painter, region, Theme::withOpacity(Theme::systemCyan(), 0.22), scene.width,
                       scene.height);
        // The edges come after the translucent region so that it does not tint them, and the
        // playhead follows last so that it stays on top of both.
        if (overlay->start)
            paintEdge(painter, *overlay->start, Theme::systemGreen(), scene.width, scene.height);
        if (overlay->end)
            paintEdge(painter, *overlay->end, Theme::systemOrange(), scene.width, scene.height);
    }
    if (scene.playheadX) {
        const QRectF line = playheadRect(scene.playheadX, scene.width, scene.height);
        if (line.intersects(dirty))
            fillInLane(painter, line, Qt::white, scene.width, scene.height);
    }
}

} // namespace StemLanePainter

// Compares the inputs with those of the last build and renders again only on a difference. The
// returned reference is to the cache's own pixmap, which the next call may replace.
const QPixmap& StemLaneCache::picture(const std::optional<StemEnvelope>& envelope, double opacity,
                                      double width, double height, double ratio)
{
    // Without an envelope the opacity has no effect on the picture, so it is fixed at 1 in the
    // key; muting a lane that shows a placeholder then causes no rebuild.
    Key wanted{envelope, envelope ? opacity : 1, width, height, ratio};
    if (!(wanted == key) || pixmap.isNull()) {
        key = std::move(wanted);
        pixmap = QPixmap::fromImage(
            StemLanePainter::picture(envelope ? &*envelope : nullptr, opacity, width, height, ratio));
        ++count;
    }
    return pixmap;
}
