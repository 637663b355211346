#include "views/SongWaveformPainter.h"

#include "platform/SymbolImages.h"
#include "views/PeakCanvas.h"
#include "views/Theme.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <algorithm>
#include <cmath>

namespace
{

using namespace SongWaveformPainter;

constexpr double areaHeight = WaveformGeometry::waveformHeight;

// The symbols are vector outlines; drawing one every frame would parse and render it
// again, so each is kept as a pixmap per size and pixel ratio.
const QPixmap& symbol(const QString& name, double size, double pixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key =
        name + QLatin1Char('@') + QString::number(size) + QLatin1Char('x') + QString::number(pixelRatio);
    auto found = cache.find(key);
    if (found == cache.end()) {
        const int pixels = std::max(1, int(std::ceil(size * pixelRatio)));
        QPixmap image(pixels, pixels);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            SymbolImages::icon(name, Qt::black).paint(&painter, QRect(0, 0, pixels, pixels));
        }
        image.setDevicePixelRatio(pixelRatio);
        found = cache.insert(key, image);
    }
    return found.value();
}

void drawSymbol(QPainter& painter, const QString& name, QPointF centre, double size)
{
    const QPixmap& image = symbol(name, size, painter.device()->devicePixelRatioF());
    painter.drawPixmap(QPointF(centre.x() - size / 2, centre.y() - size / 2), image);
}

QColor withOpacity(QColor colour, double opacity)
{
    colour.setAlphaF(float(opacity));
    return colour;
}

// The waveform area is drawn inside rounded corners. Clipping every overlay to them
// would make each frame clip by a path; only shapes that reach into a corner need it.
class WellShape
{
public:
    explicit WellShape(double width) : width(width)
    {
        outline.addRoundedRect(QRectF(0, 0, width, areaHeight), wellRadius, wellRadius);
    }

    const QPainterPath& path() const { return outline; }

    bool reachesCorner(const QRectF& bounds) const
    {
        const double r = wellRadius;
        return bounds.intersects(QRectF(0, 0, r, r)) || bounds.intersects(QRectF(width - r, 0, r, r)) ||
               bounds.intersects(QRectF(0, areaHeight - r, r, r)) ||
               bounds.intersects(QRectF(width - r, areaHeight - r, r, r));
    }

    void fill(QPainter& painter, const QPainterPath& shape, const QColor& colour) const
    {
        if (reachesCorner(shape.boundingRect()))
            painter.fillPath(shape.intersected(outline), colour);
        else
            painter.fillPath(shape, colour);
    }

    void fill(QPainter& painter, const QRectF& rect, const QColor& colour) const
    {
        if (reachesCorner(rect)) {
            QPainterPath shape;
            shape.addRect(rect);
            painter.fillPath(shape.intersected(outline), colour);
        } else {
            painter.fillRect(rect, colour);
        }
    }

private:
    double width;
    QPainterPath outline;
};

void drawPeaks(QPainter& painter, const QPixmap& peaks, double playedWidth)
{
    if (peaks.isNull())
        return;
    painter.setOpacity(dimOpacity);
    painter.drawPixmap(QPointF(0, 0), peaks);
    painter.setOpacity(1);
    // The bright copy stops at a whole device pixel, so it is one unscaled blit.
    const double ratio = peaks.devicePixelRatio();
    const double playedPixels = std::round(playedWidth * ratio);
    if (playedPixels > 0)
        painter.drawPixmap(QPointF(0, 0), peaks, QRectF(0, 0, playedPixels, peaks.height()));
}

void drawLoopRegion(QPainter& painter, const SongWaveformScene& scene, const WellShape& well)
{
    const WaveformGeometry g = scene.geometry();
    const double start = g.clampedX(scene.loopStart);
    const double end = g.clampedX(scene.loopEnd);
    if (!(end > start))
        return;
    const QRectF region(start, 0, end - start, areaHeight);
    const QColor& hue = scene.selectPassage ? Theme::systemCyan() : Theme::systemGreen();
    well.fill(painter, region, withOpacity(hue, scene.selectPassage ? 0.17 : 0.1));
    if (!(scene.selectPassage && scene.passageMarked))
        return;
    // The border lies inside the region's edge: a 1-point line centred half a point in.
    QPen dashes(hue, 1, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    dashes.setDashPattern({5, 3});
    dashes.setMiterLimit(10);
    QPainterPath border;
    border.addRect(region.adjusted(0.5, 0.5, -0.5, -0.5));
    QPainterPathStroker stroker(dashes);
    well.fill(painter, stroker.createStroke(border), hue);
}

void drawPlayhead(QPainter& painter, const SongWaveformScene& scene, const WellShape& well)
{
    const double x = scene.geometry().x(scene.time);
    if (!(0 <= x && x <= scene.width))
        return;
    const double lineLeft = std::min(scene.width - playheadWidth, x);
    // A soft white glow: three widening layers stand in for a blurred shadow.
    for (double spread = playheadGlow; spread > 0; spread -= 1)
        well.fill(painter, QRectF(lineLeft - spread, 0, playheadWidth + 2 * spread, areaHeight),
                  Theme::white(0.12));
    well.fill(painter, QRectF(lineLeft, 0, playheadWidth, areaHeight), Qt::white);
}

void drawMarker(QPainter& painter, const QColor& colour, double width, double x, const WellShape& well)
{
    const double at = std::clamp(x, 0.0, width);
    well.fill(
        painter,
        QRectF(std::max(std::min(at - 1, width - markerLineWidth), 0.0), 0, markerLineWidth, areaHeight),
        colour);
    const double gripCentre =
        std::min(std::max(at, WaveformGeometry::gripInset), width - WaveformGeometry::gripInset);
    QPainterPath grip;
    grip.addRoundedRect(QRectF(gripCentre - gripWidth / 2, 0, gripWidth, gripHeight), gripRadius, gripRadius);
    well.fill(painter, grip, colour);
    drawSymbol(painter, QStringLiteral("line.3.horizontal"), QPointF(gripCentre, gripHeight / 2), 11);
}

void drawMovingLayer(QPainter& painter, const SongWaveformScene& scene, const QPixmap& peaks,
                     const WellShape& well)
{
    const WaveformGeometry g = scene.geometry();
    drawPeaks(painter, peaks, g.clampedX(scene.time));
    drawLoopRegion(painter, scene, well);
    drawPlayhead(painter, scene, well);
    // The end marker is drawn last, so it lies on top where the two meet.
    if (g.visible(scene.loopStart))
        drawMarker(painter, Theme::systemGreen(), scene.width, g.x(scene.loopStart), well);
    if (g.visible(scene.loopEnd))
        drawMarker(painter, Theme::systemOrange(), scene.width, g.x(scene.loopEnd), well);
}

double readingTextWidth()
{
    return QFontMetricsF(Theme::font(Theme::TextStyle::Callout)).horizontalAdvance(readingText());
}

void drawSpinner(QPainter& painter, const QRectF& box, double turn)
{
    // Eight spokes, the brightest one leading round the circle.
    constexpr int spokes = 8;
    const QPointF centre = box.center();
    const double outer = box.width() / 2;
    const int lead = int(std::floor(turn * spokes)) % spokes;
    QPen pen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        const int behind = (lead - i + spokes) % spokes;
        pen.setColor(withOpacity(Theme::secondaryLabel(), 1.0 - 0.11 * behind));
        painter.setPen(pen);
        const double angle = 2 * M_PI * i / spokes - M_PI / 2;
        const QPointF direction(std::cos(angle), std::sin(angle));
        painter.drawLine(centre + direction * outer * 0.45, centre + direction * (outer - 1));
    }
    painter.setPen(Qt::NoPen);
}

void drawReading(QPainter& painter, double width, double turn)
{
    const QRectF spinner = spinnerRect(width);
    drawSpinner(painter, spinner, turn);
    painter.setFont(Theme::font(Theme::TextStyle::Callout));
    painter.setPen(Theme::secondaryLabel());
    const QRectF text(spinner.right() + readingSpacing, 0, readingTextWidth() + 1, areaHeight);
    painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, readingText());
    painter.setPen(Qt::NoPen);
}

void drawScrubStrip(QPainter& painter, const SongWaveformScene& scene)
{
    QPainterPath strip;
    strip.addRoundedRect(QRectF(0, areaHeight, scene.width, WaveformGeometry::stripHeight), stripRadius,
                         stripRadius);
    painter.fillPath(strip, Theme::white(0.06));
    const auto handle = scene.geometry().scrubHandle(scene.time, WaveformGeometry::panelHeight);
    if (!handle)
        return;
    QPainterPath capsule;
    capsule.addRoundedRect(*handle, handle->height() / 2, handle->height() / 2);
    painter.fillPath(capsule, Qt::white);
    drawSymbol(painter, QStringLiteral("arrow.left.and.right"), handle->center(),
               std::min(10.0, handle->width() - 2));
}

QRect handleBounds(const SongWaveformScene& scene)
{
    const auto handle = scene.geometry().scrubHandle(scene.time, WaveformGeometry::panelHeight);
    return handle ? handle->adjusted(-1, -1, 1, 1).toAlignedRect() : QRect();
}

} // namespace

bool SongWaveformScene::sameButTime(const SongWaveformScene& other) const
{
    SongWaveformScene moved = other;
    moved.time = time;
    return moved == *this;
}

const QPixmap& PeakCache::canvas(const QList<float>& peaks, const QList<float>& overview, double width,
                                 double zoom, double left, double pixelRatio)
{
    const bool same = peaks.constData() == heldPeaks.constData() && peaks.size() == heldPeaks.size() &&
                      overview.constData() == heldOverview.constData() &&
                      overview.size() == heldOverview.size() && width == heldWidth && zoom == heldZoom &&
                      left == heldLeft && pixelRatio == heldRatio;
    if (!same) {
        heldPeaks = peaks;
        heldOverview = overview;
        heldWidth = width;
        heldZoom = zoom;
        heldLeft = left;
        heldRatio = pixelRatio;
        pixmap = PeakCanvas::render(PeakCanvas::span(peaks), PeakCanvas::span(overview), width, areaHeight,
                                    zoom, left, pixelRatio, Theme::waveform());
        ++rebuildCount;
    }
    return pixmap;
}

namespace SongWaveformPainter
{

QString readingText()
{
    return QStringLiteral("Reading the song…");
}

QRectF spinnerRect(double width)
{
    const double row = spinnerSize + readingSpacing + readingTextWidth();
    return QRectF((width - row) / 2, (areaHeight - spinnerSize) / 2, spinnerSize, spinnerSize);
}

void paint(QPainter& painter, const SongWaveformScene& scene, const QPixmap& peaks, double spinnerTurn)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const WellShape well(scene.width);
    painter.fillPath(well.path(), Theme::well());
    painter.fillRect(QRectF(0, centreLineTop, scene.width, 1), Theme::white(0.06));
    if (scene.duration > 0)
        drawMovingLayer(painter, scene, peaks, well);
    else if (scene.busy)
        drawReading(painter, scene.width, spinnerTurn);
    drawScrubStrip(painter, scene);
}

QRegion timeChange(const SongWaveformScene& before, const SongWaveformScene& after)
{
    QRegion changed;
    if (before.duration > 0 || after.duration > 0) {
        // Between the two playheads the peaks turn bright (or dim, after a jump back).
        const double from = before.geometry().clampedX(before.time);
        const double to = after.geometry().clampedX(after.time);
        const double reach = playheadGlow + 1;
        const double lo = std::min(from, to) - playheadWidth - reach;
        const double hi = std::max(from, to) + playheadWidth + reach;
        changed += QRectF(lo, 0, hi - lo, areaHeight).toAlignedRect();
    }
    changed += handleBounds(before);
    changed += handleBounds(after);
    return changed;
}

} // namespace SongWaveformPainter
