#include "views/StemEnvelope.h"

#include "views/PeakCanvas.h"

#include <algorithm>
#include <cmath>

int StemEnvelope::columns(double width, double scale)
{
    const double px = 1 / std::max(scale, 1.0);
    return std::max(1, int(std::ceil(width / px)));
}

std::vector<float> StemEnvelope::halfHeights(double width, double height, double scale) const
{
    const size_t n = peaks ? peaks->size() : 0;
    if (n == 0 || !(width > 0) || !(height > 0) || !(stemSeconds > 0) || !(songSeconds > 0))
        return {};
    const double px = 1 / std::max(scale, 1.0);
    const int count = columns(width, scale);
    const double start = viewport.left * songSeconds;
    const double visible = viewport.span() * songSeconds;
    const double rate = double(n) / stemSeconds;
    const double mid = height / 2;
    const double minHalf = 0.5 * px;
    const float* values = peaks->data();

    std::vector<float> halves;
    halves.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const double lowTime = (double(i) / count) * visible + start;
        auto lo = int64_t(lowTime * rate);
        if (lo >= int64_t(n))
            break;
        const double highTime = (double(i + 1) / count) * visible + start;
        auto hi = int64_t(std::ceil(highTime * rate));
        hi = std::min(std::max(hi, lo + 1), int64_t(n));
        lo = std::max<int64_t>(lo, 0);
        float peak = 0;
        for (int64_t k = lo; k < hi; ++k)
            peak = std::max(peak, values[k]);
        peak = std::min(peak, 1.0f);
        halves.push_back(float(std::max(double(peak) * (mid - 2), minHalf)));
    }
    return halves;
}

void StemEnvelope::drawBars(QImage& image, double width, double height, double opacity,
                            double cornerRadius) const
{
    const double ratio = image.devicePixelRatio();
    const std::vector<float> halves = halfHeights(width, height, ratio);
    if (halves.empty() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return;
    // With one bar per device pixel the bars' sides fall on pixel edges, so only the
    // top and bottom rows of a bar are partly covered: each pixel's share is worked out
    // exactly here, a fraction of what a general antialiased path fill costs.
    const float alpha = float(color.alphaF() * opacity);
    const float source[4] = {float(color.blueF()) * alpha, float(color.greenF()) * alpha,
                             float(color.redF()) * alpha, alpha};
    const int wide = image.width();
    const int high = image.height();
    const double mid = height / 2 * ratio;
    const double radius = cornerRadius * ratio;
    const int cornerSpan = int(std::ceil(radius));
    const double devWidth = width * ratio;
    const double devHeight = height * ratio;
    uchar* const bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    const auto pixelAt = [&](int x, int y) { return reinterpret_cast<const quint32*>(bits + y * stride)[x]; };
    const auto blend = [&](quint32 under, float k) {
        const float rest = 1 - source[3] * k;
        quint32 out = 0;
        for (int c = 0; c < 4; ++c) {
            const float value = source[c] * k * 255.0f + float((under >> (8 * c)) & 0xff) * rest;
            out |= quint32(std::clamp(value + 0.5f, 0.0f, 255.0f)) << (8 * c);
        }
        return out;
    };
    // Away from the rounded corners every row's background is the same across the
    // lane (the well, or the centre line over it), so a fully covered pixel of a row
    // always becomes the same value: worked out once per row, copied per column.
    std::vector<quint32> solid(size_t(std::max(high, 0)));
    for (int y = 0; y < high; ++y)
        solid[size_t(y)] = blend(pixelAt(wide / 2, y), 1);

    // A column of one device pixel when the scale is at least 1; wider below it.
    // Worked out first, then written row by row, so the writes run along memory.
    struct Column {
        int x0, x1;
        double top, bottom;
    };
    const double step = ratio / std::max(ratio, 1.0);
    std::vector<Column> columns(halves.size());
    int firstRow = high, endRow = 0;
    for (size_t i = 0; i < halves.size(); ++i) {
        Column& column = columns[i];
        column.x0 = int(std::floor(double(i) * step));
        column.x1 = std::min(wide, std::max(column.x0 + 1, int(std::floor(double(i + 1) * step))));
        column.top = mid - double(halves[i]) * ratio;
        column.bottom = mid + double(halves[i]) * ratio;
        firstRow = std::min(firstRow, std::max(0, int(std::floor(column.top))));
        endRow = std::max(endRow, std::min(high, int(std::ceil(column.bottom))));
    }
    for (int y = firstRow; y < endRow; ++y) {
        auto* row = reinterpret_cast<quint32*>(bits + y * stride);
        const bool cornerRow = y < cornerSpan || y >= high - cornerSpan;
        for (const Column& column : columns) {
            if (y + 1 <= column.top || y >= column.bottom)
                continue;
            const bool full = y >= column.top && y + 1 <= column.bottom;
            for (int x = column.x0; x < column.x1; ++x) {
                const bool corner = cornerRow && (x < cornerSpan || x >= wide - cornerSpan);
                if (full && !corner) {
                    row[x] = solid[size_t(y)];
                    continue;
                }
                float k =
                    float(std::max(0.0, std::min(y + 1.0, column.bottom) - std::max(double(y), column.top)));
                if (corner)
                    k *= PeakCanvas::cornerCoverage(x, y, devWidth, devHeight, radius);
                row[x] = blend(row[x], k);
            }
        }
    }
}
