#include "views/PeakCanvas.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace
{

// Holds an index computed in floating point to lo…hi; NaN gives lo.
size_t indexWithin(double value, size_t lo, size_t hi)
{
    if (!(value > double(lo)))
        return lo;
    if (value >= double(hi))
        return hi;
    return size_t(value);
}

} // namespace

namespace PeakCanvas
{

int columnCount(double width)
{
    if (!(width > 1))
        return 1;
    return int(std::ceil(width));
}

bool usesOverview(std::span<const float> peaks, std::span<const float> overview, double width, double zoom)
{
    return !overview.empty() && double(peaks.size()) * (1 / zoom) / columnCount(width) > overviewThreshold;
}

std::vector<float> halfHeights(std::span<const float> peaks, std::span<const float> overview, double width,
                               double zoom, double left, double height)
{
    const std::span<const float> source = usesOverview(peaks, overview, width, zoom) ? overview : peaks;
    if (source.empty())
        return {};
    const int columns = columnCount(width);
    const size_t length = source.size();
    const double visible = 1 / zoom;
    std::vector<float> heights(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        const double from = (double(i) / columns * visible + left) * double(length);
        const double to = std::ceil((double(i + 1) / columns * visible + left) * double(length));
        const size_t first = indexWithin(std::trunc(from), 0, length - 1);
        const size_t last = indexWithin(to, first + 1, length);
        float peak = 0;
        for (size_t j = first; j < last; ++j)
            peak = source[j] > peak ? source[j] : peak;
        peak = std::min(peak, 1.0f);
        heights[size_t(i)] = float(std::max(double(peak) * height * heightShare, minimumHalfHeight));
    }
    return heights;
}

QPolygonF outline(const std::vector<float>& halfHeights, double height)
{
    QPolygonF corners;
    if (halfHeights.empty())
        return corners;
    const double mid = height / 2;
    const qsizetype columns = qsizetype(halfHeights.size());
    corners.reserve(4 * columns + 1);
    corners.append(QPointF(0, mid - halfHeights.front()));
    for (qsizetype i = 0; i < columns; ++i) {
        corners.append(QPointF(double(i), mid - halfHeights[size_t(i)]));
        corners.append(QPointF(double(i + 1), mid - halfHeights[size_t(i)]));
    }
    for (qsizetype i = columns - 1; i >= 0; --i) {
        corners.append(QPointF(double(i + 1), mid + halfHeights[size_t(i)]));
        corners.append(QPointF(double(i), mid + halfHeights[size_t(i)]));
    }
    return corners;
}

QPixmap render(std::span<const float> peaks, std::span<const float> overview, double width, double height,
               double zoom, double left, double pixelRatio, const QColor& colour)
{
    const int pixelsWide = int(std::ceil(width * pixelRatio));
    const int pixelsHigh = int(std::ceil(height * pixelRatio));
    if (pixelsWide <= 0 || pixelsHigh <= 0)
        return {};
    QImage image(pixelsWide, pixelsHigh, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    const QPolygonF shape = outline(halfHeights(peaks, overview, width, zoom, left, height), height);
    if (!shape.isEmpty()) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPolygon(shape, Qt::WindingFill);
    }
    return QPixmap::fromImage(std::move(image));
}

} // namespace PeakCanvas
