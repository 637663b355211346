#include "views/SongWaveformPainter.h"

#include "platform/SymbolImages.h"
#include "views/PeakCanvas.h"
#include "views/Theme.h"

#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>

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

QColor withOpacity(QColor colour, double opacity)
{
    colour.setAlphaF(float(opacity));
    return colour;
}

QPainterPath rectPath(const QRectF& rect)
{
    QPainterPath path;
    path.addRect(rect);
    return path;
}

QColor tintOf(const SongWaveformScene& scene)
{
    return scene.selectPassage ? withOpacity(Theme::systemCyan(), 0.17)
                               : withOpacity(Theme::systemGreen(), 0.1);
}

// The playhead: a 2-point white line with a soft glow, three widening layers standing
// in for a blurred shadow. Each layer is a span of x (points) and an opacity.
struct PlayheadLayer {
    double from, to, opacity;
};

std::vector<PlayheadLayer> playheadLayers(const SongWaveformScene& scene)
{
    const double x = scene.geometry().x(scene.time);
    if (!(0 <= x && x <= scene.width))
        return {};
    const double lineLeft = std::min(scene.width - playheadWidth, x);
    std::vector<PlayheadLayer> layers;
    for (double spread = playheadGlow; spread > 0; spread -= 1)
        layers.push_back({lineLeft - spread, lineLeft + playheadWidth + spread, 0.12});
    layers.push_back({lineLeft, lineLeft + playheadWidth, 1});
    return layers;
}

// Draws layers into the part of the panel that needs it. Every shape is cut to that
// part before it is filled: under the pixel ratio's scale Qt rasterises a shape whole
// and clips afterwards, so a full-height rectangle would cost as much as the whole
// panel even when a frame redraws a sliver. Shapes in the waveform area are also cut
// to its rounded corners, but only the pieces that lie in a corner.
class Layers
{
public:
    Layers(QPainter& painter, double width, const QRectF& dirty)
        : painter(painter), width(width), dirty(dirty)
    {
        wellOutline.addRoundedRect(QRectF(0, 0, width, areaHeight), wellRadius, wellRadius);
    }

    QPainter& painter;
    const double width;
    const QRectF dirty;

    const QPainterPath& well() const { return wellOutline; }

    bool needed(const QRectF& bounds) const { return bounds.intersects(dirty); }

    // A rectangle in the waveform area.
    void fill(const QRectF& rect, const QColor& colour) const
    {
        const QRectF part = rect & dirty;
        if (part.isEmpty())
            return;
        // Outside the four corner squares the well is a plain rectangle.
        const double r = wellRadius;
        const QRectF middle(r, 0, width - 2 * r, areaHeight);
        const QRectF sides(0, r, width, areaHeight - 2 * r);
        const QRectF inMiddle = part & middle;
        if (!inMiddle.isEmpty())
            painter.fillRect(inMiddle, colour);
        for (const QRectF& side : {QRectF(sides.left(), sides.top(), r, sides.height()),
                                   QRectF(width - r, sides.top(), r, sides.height())}) {
            const QRectF piece = part & side;
            if (!piece.isEmpty())
                painter.fillRect(piece, colour);
        }
        for (const QRectF& corner :
             {QRectF(0, 0, r, r), QRectF(width - r, 0, r, r), QRectF(0, areaHeight - r, r, r),
              QRectF(width - r, areaHeight - r, r, r)}) {
            const QRectF piece = part & corner;
            if (!piece.isEmpty())
                painter.fillPath(rectPath(piece).intersected(wellOutline), colour);
        }
    }

    // `inWell`: the shape lies in the waveform area and keeps to its rounded corners.
    void fill(const QPainterPath& shape, const QColor& colour, bool inWell = true) const
    {
        const QRectF bounds = shape.boundingRect();
        if (!bounds.intersects(dirty))
            return;
        QPainterPath part = dirty.contains(bounds) ? shape : shape.intersected(rectPath(dirty));
        if (inWell && reachesCorner(part.boundingRect()))
            part = part.intersected(wellOutline);
        painter.fillPath(part, colour);
    }

    // The part of `image` (drawn at the origin) between x = `from` and `to` points,
    // cut to whole device pixels so that each copy is one unscaled blit.
    void blit(const QImage& image, double from, double to) const
    {
        const double ratio = image.devicePixelRatio();
        QRect pixels = QRectF(dirty.topLeft() * ratio, dirty.size() * ratio).toAlignedRect() & image.rect();
        pixels.setLeft(std::max(pixels.left(), int(std::round(from * ratio))));
        pixels.setRight(std::min(pixels.right(), int(std::round(to * ratio)) - 1));
        if (!pixels.isEmpty())
            painter.drawImage(QPointF(pixels.x() / ratio, pixels.y() / ratio), image, QRectF(pixels));
    }

    void symbolAt(const QString& name, QPointF centre, double size) const
    {
        if (!needed(QRectF(centre.x() - size / 2, centre.y() - size / 2, size, size)))
            return;
        const QPixmap& image = symbol(name, size, painter.device()->devicePixelRatioF());
        painter.drawPixmap(QPointF(centre.x() - size / 2, centre.y() - size / 2), image);
    }

private:
    bool reachesCorner(const QRectF& bounds) const
    {
        const double r = wellRadius;
        return bounds.intersects(QRectF(0, 0, r, r)) || bounds.intersects(QRectF(width - r, 0, r, r)) ||
               bounds.intersects(QRectF(0, areaHeight - r, r, r)) ||
               bounds.intersects(QRectF(width - r, areaHeight - r, r, r));
    }

    QPainterPath wellOutline;
};

// ---- A narrow frame, put together pixel by pixel.
//
// Qt hands every fill taller than a few dozen device rows to its thread pool; a
// frame drawn layer by layer would pay that hand-off for each layer. Instead the
// frame's strip is copied from the cached layers, the tint and the playhead are laid
// on in place, and the strip is drawn once.

// `colour` (premultiplied, packed) scaled by `k` (0…255).
quint32 scaled(quint32 colour, quint32 k)
{
    quint32 low = (colour & 0xff00ff) * k;
    low = ((low + ((low >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    quint32 high = ((colour >> 8) & 0xff00ff) * k;
    high = (high + ((high >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
    return high | low;
}

// Premultiplied `over` laid on `under`.
quint32 over(quint32 top, quint32 under)
{
    return top + scaled(under, 255 - (top >> 24));
}

quint32 packed(const QColor& colour)
{
    return qPremultiply(colour.rgba());
}

// Share of device column [x, x + 1) inside [from, to).
double columnShare(int x, double from, double to)
{
    return std::max(0.0, std::min(x + 1.0, to) - std::max(double(x), from));
}

void composeStrip(PeakCache::Layers& peaks, const SongWaveformScene& scene, const QRect& pixels, double ratio)
{
    QImage& strip = peaks.scratch;
    if (strip.width() < pixels.width() || strip.height() < pixels.height() ||
        strip.format() != QImage::Format_ARGB32_Premultiplied)
        strip = QImage(std::max(strip.width(), pixels.width()), std::max(strip.height(), pixels.height()),
                       QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(ratio);
    const WaveformGeometry g = scene.geometry();
    const int played = int(std::round(g.clampedX(scene.time) * ratio));
    const double wide = scene.width * ratio;
    const double high = areaHeight * ratio;
    const double radius = wellRadius * ratio;
    const auto row = [&](int y) {
        return reinterpret_cast<quint32*>(strip.scanLine(y - pixels.top())) - pixels.left();
    };

    // Bright left of the playhead, dim right of it.
    const int split = std::clamp(played, pixels.left(), pixels.right() + 1);
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
        quint32* out = row(y);
        const auto* bright = reinterpret_cast<const quint32*>(peaks.bright.constScanLine(y));
        const auto* dim = reinterpret_cast<const quint32*>(peaks.dim.constScanLine(y));
        std::memcpy(out + pixels.left(), bright + pixels.left(),
                    size_t(split - pixels.left()) * sizeof(quint32));
        std::memcpy(out + split, dim + split, size_t(pixels.right() + 1 - split) * sizeof(quint32));
    }

    // A column-wide colour laid over the strip, kept inside the well's corners.
    const auto layColumn = [&](int x, quint32 colour, double share) {
        const quint32 k = quint32(std::clamp(share, 0.0, 1.0) * 255 + 0.5);
        if (k == 0)
            return;
        const quint32 full = scaled(colour, k);
        const bool nearSide = x < radius || x >= wide - radius;
        for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
            quint32& pixel = row(y)[x];
            const bool inCorner = nearSide && (y < radius || y >= high - radius);
            const quint32 top =
                inCorner
                    ? scaled(full, quint32(PeakCanvas::cornerCoverage(x, y, wide, high, radius) * 255 + 0.5f))
                    : full;
            pixel = over(top, pixel);
        }
    };

    const double tintFrom = g.clampedX(scene.loopStart) * ratio;
    const double tintTo = g.clampedX(scene.loopEnd) * ratio;
    if (tintTo > tintFrom) {
        const quint32 tint = packed(tintOf(scene));
        for (int x = std::max(pixels.left(), int(std::floor(tintFrom)));
             x <= std::min(pixels.right(), int(std::ceil(tintTo)) - 1); ++x)
            layColumn(x, tint, columnShare(x, tintFrom, tintTo));
    }

    const auto layers = playheadLayers(scene);
    if (!layers.empty()) {
        // White layers stack into one white of the combined opacity per column.
        const int first = std::max(pixels.left(), int(std::floor(layers.front().from * ratio)));
        const int last = std::min(pixels.right(), int(std::ceil(layers.front().to * ratio)) - 1);
        for (int x = first; x <= last; ++x) {
            double clear = 1;
            for (const PlayheadLayer& layer : layers)
                clear *= 1 - layer.opacity * columnShare(x, layer.from * ratio, layer.to * ratio);
            layColumn(x, 0xffffffffu, 1 - clear);
        }
    }
}

// ---- The layers, back to front.

void drawPeaks(const Layers& layers, const SongWaveformScene& scene, PeakCache::Layers& peaks)
{
    const double ratio = peaks.dim.devicePixelRatio();
    const QRect pixels = QRectF(layers.dirty.topLeft() * ratio, layers.dirty.size() * ratio).toAlignedRect() &
                         peaks.dim.rect();
    if (pixels.isEmpty())
        return;
    if (layers.dirty.width() <= narrowFrame) {
        composeStrip(peaks, scene, pixels, ratio);
        const QImage& strip = peaks.scratch;
        layers.painter.drawImage(QPointF(pixels.x() / ratio, pixels.y() / ratio), strip,
                                 QRectF(0, 0, pixels.width(), pixels.height()));
        return;
    }
    const double played = scene.geometry().clampedX(scene.time);
    layers.blit(peaks.bright, 0, played);
    layers.blit(peaks.dim, played, scene.width);
    const WaveformGeometry g = scene.geometry();
    const double start = g.clampedX(scene.loopStart);
    const double end = g.clampedX(scene.loopEnd);
    if (end > start)
        layers.fill(QRectF(start, 0, end - start, areaHeight), tintOf(scene));
    for (const PlayheadLayer& layer : playheadLayers(scene))
        layers.fill(QRectF(layer.from, 0, layer.to - layer.from, areaHeight), Theme::white(layer.opacity));
}

// The dashes of a 1-point border drawn inside `region`'s edge, 5 on and 3 off, going
// round clockwise from the top-left corner as a pen would.
void drawDashedBorder(const Layers& layers, const QRectF& region, const QColor& colour)
{
    constexpr double on = 5, off = 3, line = 1;
    const QRectF edge = region.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    const QPointF corners[] = {edge.topLeft(), edge.topRight(), edge.bottomRight(), edge.bottomLeft(),
                               edge.topLeft()};
    const QPointF halfLine(line / 2, line / 2);
    double phase = 0; // distance into the current dash period
    for (int side = 0; side < 4; ++side) {
        const QPointF from = corners[side];
        const QPointF to = corners[side + 1];
        const double length = std::hypot(to.x() - from.x(), to.y() - from.y());
        if (length <= 0)
            continue;
        const QPointF step = (to - from) / length;
        double at = 0;
        while (at < length) {
            const double run = std::min(phase < on ? on - phase : on + off - phase, length - at);
            if (phase < on) {
                const QPointF a = from + step * at;
                const QPointF b = from + step * (at + run);
                const QPointF low(std::min(a.x(), b.x()), std::min(a.y(), b.y()));
                const QPointF high(std::max(a.x(), b.x()), std::max(a.y(), b.y()));
                layers.fill(QRectF(low - halfLine, high + halfLine), colour);
            }
            at += run;
            phase = std::fmod(phase + run, on + off);
        }
    }
}

void drawMarker(const Layers& layers, const QColor& colour, double x)
{
    const double width = layers.width;
    const double at = std::clamp(x, 0.0, width);
    layers.fill(
        QRectF(std::max(std::min(at - 1, width - markerLineWidth), 0.0), 0, markerLineWidth, areaHeight),
        colour);
    const double gripCentre =
        std::min(std::max(at, WaveformGeometry::gripInset), width - WaveformGeometry::gripInset);
    QPainterPath grip;
    grip.addRoundedRect(QRectF(gripCentre - gripWidth / 2, 0, gripWidth, gripHeight), gripRadius, gripRadius);
    layers.fill(grip, colour);
    layers.symbolAt(QStringLiteral("line.3.horizontal"), QPointF(gripCentre, gripHeight / 2), 11);
}

void drawMovingLayer(const Layers& layers, const SongWaveformScene& scene, PeakCache::Layers* peaks)
{
    const WaveformGeometry g = scene.geometry();
    if (peaks && !peaks->dim.isNull()) {
        drawPeaks(layers, scene, *peaks);
    } else {
        layers.fill(layers.well(), Theme::well(), false);
        layers.fill(QRectF(0, centreLineTop, scene.width, 1), Theme::white(0.06));
    }
    const double start = g.clampedX(scene.loopStart);
    const double end = g.clampedX(scene.loopEnd);
    if (end > start && scene.selectPassage && scene.passageMarked)
        drawDashedBorder(layers, QRectF(start, 0, end - start, areaHeight), Theme::systemCyan());
    // The end marker is drawn last, so it lies on top where the two meet.
    if (g.visible(scene.loopStart))
        drawMarker(layers, Theme::systemGreen(), g.x(scene.loopStart));
    if (g.visible(scene.loopEnd))
        drawMarker(layers, Theme::systemOrange(), g.x(scene.loopEnd));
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

void drawReading(const Layers& layers, double turn)
{
    const QRectF spinner = spinnerRect(layers.width);
    const QRectF text(spinner.right() + readingSpacing, 0, readingTextWidth() + 1, areaHeight);
    if (!layers.needed(spinner.united(text)))
        return;
    drawSpinner(layers.painter, spinner, turn);
    layers.painter.setFont(Theme::font(Theme::TextStyle::Callout));
    layers.painter.setPen(Theme::secondaryLabel());
    layers.painter.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, readingText());
    layers.painter.setPen(Qt::NoPen);
}

void drawScrubStrip(const Layers& layers, const SongWaveformScene& scene)
{
    QPainterPath strip;
    strip.addRoundedRect(QRectF(0, areaHeight, scene.width, WaveformGeometry::stripHeight), stripRadius,
                         stripRadius);
    layers.fill(strip, Theme::white(0.06), false);
    const auto handle = scene.geometry().scrubHandle(scene.time, WaveformGeometry::panelHeight);
    if (!handle)
        return;
    QPainterPath capsule;
    capsule.addRoundedRect(*handle, handle->height() / 2, handle->height() / 2);
    layers.fill(capsule, Qt::white, false);
    layers.symbolAt(QStringLiteral("arrow.left.and.right"), handle->center(),
                    std::min(10.0, handle->width() - 2));
}

QRect handleBounds(const SongWaveformScene& scene)
{
    const auto handle = scene.geometry().scrubHandle(scene.time, WaveformGeometry::panelHeight);
    return handle ? handle->adjusted(-1, -1, 1, 1).toAlignedRect() : QRect();
}

PeakCanvas::Look wellLook()
{
    return {Theme::well(), wellRadius, Theme::white(0.06), centreLineTop, Theme::waveform(), dimOpacity};
}

} // namespace

bool SongWaveformScene::sameButTime(const SongWaveformScene& other) const
{
    SongWaveformScene moved = other;
    moved.time = time;
    return moved == *this;
}

PeakCache::Layers& PeakCache::layers(const QList<float>& peaks, const QList<float>& overview, double width,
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
        const auto heights = PeakCanvas::halfHeights(PeakCanvas::span(peaks), PeakCanvas::span(overview),
                                                     width, zoom, left, areaHeight);
        PeakCanvas::compose(heights, width, areaHeight, pixelRatio, wellLook(), made.dim, made.bright);
        ++rebuildCount;
    }
    return made;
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

void paint(QPainter& painter, const SongWaveformScene& scene, PeakCache::Layers* peaks, double spinnerTurn,
           const QRectF& dirty)
{
    const QRectF panel(0, 0, scene.width, WaveformGeometry::panelHeight);
    // Redraws cover whole device pixels: at a fractional pixel ratio a point-aligned
    // edge cuts a pixel that the backing store has cleared whole.
    QRectF part = dirty.isNull() ? panel : dirty;
    const double ratio = painter.device()->devicePixelRatioF();
    const QRect pixels = QRectF(part.topLeft() * ratio, part.size() * ratio).toAlignedRect();
    part = QRectF(QPointF(pixels.topLeft()) / ratio, QSizeF(pixels.size()) / ratio);
    const Layers layers(painter, scene.width, part & panel);
    if (layers.dirty.isEmpty())
        return;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (scene.duration > 0) {
        drawMovingLayer(layers, scene, peaks);
    } else {
        layers.fill(layers.well(), Theme::well(), false);
        layers.fill(QRectF(0, centreLineTop, scene.width, 1), Theme::white(0.06));
        if (scene.busy)
            drawReading(layers, spinnerTurn);
    }
    drawScrubStrip(layers, scene);
}

QRect timeChange(const SongWaveformScene& before, const SongWaveformScene& after)
{
    // One rectangle, not a region: a clip made of several rectangles takes Qt's slow
    // path for every layer, and the handle sits below the playhead anyway.
    QRect changed;
    if (before.duration > 0 || after.duration > 0) {
        // Between the two playheads the peaks turn bright (or dim, after a jump back).
        const double from = before.geometry().clampedX(before.time);
        const double to = after.geometry().clampedX(after.time);
        const double reach = playheadGlow + 1;
        const double lo = std::min(from, to) - playheadWidth - reach;
        const double hi = std::max(from, to) + playheadWidth + reach;
        changed = QRectF(lo, 0, hi - lo, areaHeight).toAlignedRect();
    }
    return changed | handleBounds(before) | handleBounds(after);
}

} // namespace SongWaveformPainter
