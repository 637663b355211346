/*
 * Maps a linear amplitude to a share of the bar, a text and rectangles. litRect() scales the bar
 * by fraction(), which uses the same decibel formula as valueText().
 */
#include "views/MeterScale.h"

#include "audio/PrintfText.h"

#include <algorithm>
#include <cmath>

namespace MeterScale
{

double fraction(double level)
{
    if (!(level > 0))
        return 0;
    // An amplitude of 0.1 is -20 dBFS, so (-20 + 60) / 60 lights two thirds.
    const double f = (20 * std::log10(level) - floorDecibels) / -floorDecibels;
    if (!(f > 0))
        return 0;
    return std::min(f, 1.0);
}

QString valueText(double level)
{
    if (!(level > 0))
        return QStringLiteral("Silent");
    QString text = printfText("%.0f", 20 * std::log10(level));
    // An amplitude of 0.97 is about -0.26 dBFS, which prints as "-0".
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    return text + QStringLiteral(" dBFS");
}

QString channelName(const QString& caption)
{
    return caption == QLatin1String("L") ? QStringLiteral("Left song output")
                                         : QStringLiteral("Right song output");
}

QRectF captionRect(const QRectF& row)
{
    return {row.left(), row.top(), captionWidth, row.height()};
}

QRectF barRect(const QRectF& row)
{
    const qreal left = row.left() + captionWidth + spacing;
    const qreal height = std::min(barHeight, row.height());
    // A row narrower than the caption and gap gives a bar of width 0, not a negative one.
    return {left, row.top() + (row.height() - height) / 2, std::max(row.right() - left, 0.0), height};
}

QRectF litRect(const QRectF& bar, double level)
{
    return {bar.left(), bar.top(), bar.width() * fraction(level), bar.height()};
}

} // namespace MeterScale
