#include "views/PeakCanvas.h"

#include <QImage>
#include <algorithm>
#include <cmath>
#include <utility>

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

float cornerCoverage(int x, int y, double wide, double high, double radius)
{
    const double cx = x + 0.5;
    const double cy = y + 0.5;
    const double dx = cx < radius ? radius - cx : cx > wide - radius ? cx - (wide - radius) : 0;
    const double dy = cy < radius ? radius - cy : cy > high - radius ? cy - (high - radius) : 0;
    if (dx <= 0 || dy <= 0)
        return 1;
    return float(std::clamp(radius - std::hypot(dx, dy) + 0.5, 0.0, 1.0));
}

namespace
{

// A premultiplied colour, channels 0…1.
struct Paint {
    float a = 0, r = 0, g = 0, b = 0;

    static Paint of(const QColor& colour, double opacity = 1)
    {
        const float alpha = float(colour.alphaF() * opacity);
        return {alpha, float(colour.redF()) * alpha, float(colour.greenF()) * alpha,
                float(colour.blueF()) * alpha};
    }
    Paint times(float k) const { return {a * k, r * k, g * k, b * k}; }
    // This over `under`.
    Paint over(const Paint& under) const
    {
        const float rest = 1 - a;
        return {a + under.a * rest, r + under.r * rest, g + under.g * rest, b + under.b * rest};
    }
    quint32 packed() const
    {
        const auto channel = [](float v) { return quint32(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
        return channel(a) << 24 | channel(r) << 16 | channel(g) << 8 | channel(b);
    }
};

} // namespace

void compose(const std::vector<float>& halfHeights, double width, double height, double pixelRatio,
             const Look& look, QImage& dim, QImage& bright)
{
    const int pixelsWide = int(std::ceil(width * pixelRatio));
    const int pixelsHigh = int(std::ceil(height * pixelRatio));
    for (QImage* image : {&dim, &bright}) {
        if (image->width() != pixelsWide || image->height() != pixelsHigh ||
            image->format() != QImage::Format_ARGB32_Premultiplied)
            *image =
                QImage(std::max(pixelsWide, 0), std::max(pixelsHigh, 0), QImage::Format_ARGB32_Premultiplied);
        image->setDevicePixelRatio(pixelRatio);
    }
    if (pixelsWide <= 0 || pixelsHigh <= 0 || !(pixelRatio > 0))
        return;

    // Row by row the well, with the centre line where it crosses.
    const Paint well = Paint::of(look.well);
    const Paint line = Paint::of(look.centreLine);
    const Paint peak = Paint::of(look.peaks);
    const Paint dimPeak = Paint::of(look.peaks, look.dimOpacity);
    const double lineTop = look.centreLineTop * pixelRatio;
    const double lineBottom = (look.centreLineTop + 1) * pixelRatio;
    const auto rows = static_cast<size_t>(pixelsHigh);
    std::vector<Paint> base(rows);
    std::vector<quint32> basePacked(rows), dimSolid(rows);
    for (int y = 0; y < pixelsHigh; ++y) {
        const double crossing = std::max(0.0, std::min(y + 1.0, lineBottom) - std::max(double(y), lineTop));
        base[size_t(y)] = line.times(float(crossing)).over(well);
        basePacked[size_t(y)] = base[size_t(y)].packed();
        dimSolid[size_t(y)] = dimPeak.over(base[size_t(y)]).packed();
    }
    const quint32 brightSolid = peak.over(dimPeak).packed();

    // The outline is a row of point-wide columns centred on the middle line, so every
    // device pixel's share inside it is worked out exactly, column by column: a general
    // antialiased path fill gives the same picture at several times the cost, and more
    // the more jagged the song.
    const double mid = height / 2 * pixelRatio;
    const size_t columns = halfHeights.size();
    const qsizetype dimStride = dim.bytesPerLine() / qsizetype(sizeof(quint32));
    const qsizetype brightStride = bright.bytesPerLine() / qsizetype(sizeof(quint32));
    quint32* const dimBits = reinterpret_cast<quint32*>(dim.bits());
    quint32* const brightBits = reinterpret_cast<quint32*>(bright.bits());
    const double radius = look.wellRadius * pixelRatio;

    // The point columns under one pixel column: their share of its width, and their
    // top and bottom in device pixels.
    struct Part {
        double share, top, bottom;
    };
    // One pixel column: its parts, and the rows where it is bare well, edge or solid.
    struct Column {
        Part parts[3];
        int count = 0;
        int firstRow = 0, solidFrom = 0, solidTo = 0, endRow = 0;
    };
    const auto measure = [&](int x, Column& column) {
        const double from = x / pixelRatio;
        const double to = (x + 1) / pixelRatio;
        double outerTop = mid, outerBottom = mid, innerTop = 0, innerBottom = pixelsHigh, covered = 0;
        column.count = 0;
        for (size_t i = size_t(from); i < columns && double(i) < to; ++i) {
            const double share = (std::min(to, double(i + 1)) - std::max(from, double(i))) * pixelRatio;
            const double half = double(halfHeights[i]) * pixelRatio;
            if (column.count < 3) {
                column.parts[column.count++] = {share, mid - half, mid + half};
            } else {
                // Below one device pixel per point several columns share a pixel;
                // the tallest stands for the rest.
                Part& last = column.parts[2];
                last = {last.share + share, std::min(last.top, mid - half),
                        std::max(last.bottom, mid + half)};
            }
            outerTop = std::min(outerTop, mid - half);
            outerBottom = std::max(outerBottom, mid + half);
            innerTop = std::max(innerTop, mid - half);
            innerBottom = std::min(innerBottom, mid + half);
            covered += share;
        }
        if (column.count == 0) {
            column.firstRow = column.solidFrom = column.solidTo = column.endRow = pixelsHigh;
            return;
        }
        column.firstRow = std::clamp(int(std::floor(outerTop)), 0, pixelsHigh);
        column.endRow = std::clamp(int(std::ceil(outerBottom)), column.firstRow, pixelsHigh);
        const bool fullWidth = covered > 0.9999;
        column.solidFrom =
            fullWidth ? std::clamp(int(std::ceil(innerTop)), column.firstRow, column.endRow) : column.endRow;
        column.solidTo = fullWidth ? std::clamp(int(std::floor(innerBottom)), column.solidFrom, column.endRow)
                                   : column.endRow;
    };

    // Written in tiles one cache line wide, row by row, so both images fill line by
    // line; rows that are bare well or solid across the whole tile are plain fills.
    constexpr int tile = 16;
    // A whole tile's row takes one fixed-size loop, which the compiler turns into a few
    // vector stores; a loop of varying length would stay one pixel at a time.
    const auto fillRow = [](quint32* row, int n, quint32 value) {
        if (n == tile) {
            for (int j = 0; j < tile; ++j)
                row[j] = value;
        } else {
            std::fill_n(row, n, value);
        }
    };
    Column tileColumns[tile];
    for (int x0 = 0; x0 < pixelsWide; x0 += tile) {
        const int n = std::min(tile, pixelsWide - x0);
        int anyFrom = pixelsHigh, anyTo = 0, allFrom = 0, allTo = pixelsHigh;
        for (int j = 0; j < n; ++j) {
            measure(x0 + j, tileColumns[j]);
            anyFrom = std::min(anyFrom, tileColumns[j].firstRow);
            anyTo = std::max(anyTo, tileColumns[j].endRow);
            allFrom = std::max(allFrom, tileColumns[j].solidFrom);
            allTo = std::min(allTo, tileColumns[j].solidTo);
        }
        for (int y = 0; y < pixelsHigh; ++y) {
            quint32* dimRow = dimBits + y * dimStride + x0;
            quint32* brightRow = brightBits + y * brightStride + x0;
            if (y < anyFrom || y >= anyTo) {
                fillRow(dimRow, n, basePacked[size_t(y)]);
                fillRow(brightRow, n, basePacked[size_t(y)]);
                continue;
            }
            if (y >= allFrom && y < allTo) {
                fillRow(dimRow, n, dimSolid[size_t(y)]);
                fillRow(brightRow, n, brightSolid);
                continue;
            }
            for (int j = 0; j < n; ++j) {
                const Column& column = tileColumns[j];
                if (y < column.firstRow || y >= column.endRow) {
                    dimRow[j] = brightRow[j] = basePacked[size_t(y)];
                } else if (y >= column.solidFrom && y < column.solidTo) {
                    dimRow[j] = dimSolid[size_t(y)];
                    brightRow[j] = brightSolid;
                } else {
                    // An edge row: the exact area inside the outline.
                    double area = 0;
                    for (int p = 0; p < column.count; ++p) {
                        const Part& part = column.parts[p];
                        area += part.share *
                                std::max(0.0, std::min(y + 1.0, part.bottom) - std::max(double(y), part.top));
                    }
                    const float k = float(std::min(area, 1.0));
                    const Paint dimmed = dimPeak.times(k).over(base[size_t(y)]);
                    dimRow[j] = dimmed.packed();
                    brightRow[j] = peak.times(k).over(dimmed).packed();
                }
            }
        }
    }

    // Cut the rounded corners out of both.
    const int cornerSpan = int(std::ceil(radius));
    for (int y = 0; y < pixelsHigh; ++y) {
        if (y >= cornerSpan && y < pixelsHigh - cornerSpan)
            continue;
        for (int x = 0; x < pixelsWide; ++x) {
            if (x >= cornerSpan && x < pixelsWide - cornerSpan)
                continue;
            const float k = cornerCoverage(x, y, width * pixelRatio, height * pixelRatio, radius);
            for (auto [bits, stride] : {std::pair{dimBits, dimStride}, std::pair{brightBits, brightStride}}) {
                quint32& pixel = bits[y * stride + x];
                const auto scaled = [&](int shift) {
                    return quint32(float((pixel >> shift) & 0xff) * k + 0.5f) << shift;
                };
                pixel = scaled(24) | scaled(16) | scaled(8) | scaled(0);
            }
        }
    }
}

} // namespace PeakCanvas
