#pragma once

#include <QRectF>
#include <QString>

// The level meters' rules on a −60…0 dBFS scale, free of any widget. Levels are
// linear peak amplitudes (0 = silence, 1 = full scale). Pure; any thread (the texts
// allocate, so never the real-time one).
namespace MeterScale
{

constexpr double floorDecibels = -60;

// The lit share of the bar: (20·log10(v) + 60) / 60 held to 0…1, so −60 dBFS and
// below (and 0, negative or not-a-number levels) give 0 and 0 dBFS or more gives 1.
double fraction(double level);

// The level read out for accessibility: "-6 dBFS" for 0.5 (printf "%.0f" of
// 20·log10(v)); "Silent" when the level is not above 0. A level just under full scale
// reads "0 dBFS", never "-0 dBFS".
QString valueText(double level);

// "Left song output" for the caption "L" exactly; "Right song output" for any other.
QString channelName(const QString& caption);

// Row layout: the caption in a frame 18 wide, 6 of spacing, then the bar (16 high,
// the rest of the width), both centred vertically in `row`.
constexpr qreal captionWidth = 18;
constexpr qreal spacing = 6;
constexpr qreal barHeight = 16;
constexpr qreal barCornerRadius = 4;
QRectF captionRect(const QRectF& row);
QRectF barRect(const QRectF& row);
// The lit part of `bar` for `level`: full height, fraction(level) of the width from
// the leading edge.
QRectF litRect(const QRectF& bar, double level);

// Where the bar's colour turns: green up to 0.8 of the width (−12 dBFS), yellow at
// 0.9 (−6 dBFS), red at the end (0 dBFS).
constexpr double greenUntil = 0.8;
constexpr double yellowAt = 0.9;

} // namespace MeterScale
