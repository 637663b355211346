/*
 * Draws an elapsed time and a duration side by side and repaints when their text changes. The
 * setters funnel into setTimes(), which formats through timeReadoutTexts() and compares the result
 * with the texts on show. sizeHint() and paintEvent() both read those stored texts, so the
 * measured row and the drawn row agree.
 */
#include "views/TimeReadout.h"

#include "audio/GorvaneTime.h"
#include "views/Theme.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

TimeReadoutTexts timeReadoutTexts(double timeSeconds, double durationSeconds)
{
    TimeReadoutTexts texts;
    texts.time = gorvaneTime(timeSeconds, true);
    texts.duration = QStringLiteral("/ ") + gorvaneTime(durationSeconds, false);
    texts.accessibleLabel = texts.time + QLatin1Char(' ') + texts.duration;
    return texts;
}

TimeReadout::TimeReadout(QWidget* parent)
    : QWidget(parent), shown(timeReadoutTexts(0, 0)),
      timeFont(Theme::systemFont(20, QFont::DemiBold, Theme::FontDesign::Rounded)),
      durationFont(Theme::systemFont(12, QFont::Medium, Theme::FontDesign::Rounded))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(shown.accessibleLabel);
}

void TimeReadout::setTime(double seconds)
{
    setTimes(seconds, durationSeconds);
}

void TimeReadout::setDuration(double seconds)
{
    setTimes(timeSeconds, seconds);
}

void TimeReadout::setTimes(double time, double duration)
{
    timeSeconds = time;
    durationSeconds = duration;
    TimeReadoutTexts next = timeReadoutTexts(time, duration);
    // The joined label covers both parts in one comparison. A step that still formats as 1:05.50
    // ends here, but the raw seconds are already stored for time() and duration().
    if (next.accessibleLabel == shown.accessibleLabel)
        return;
    // Must be worked out before `next` is moved from. Comparing lengths relies on digits of equal
    // width: 9:59.99 to 10:00.00 grows by one character and needs a new layout, 1:05.50 to 1:05.51
    // does not.
    const bool resized =
        next.time.size() != shown.time.size() || next.duration.size() != shown.duration.size();
    shown = std::move(next);
    setAccessibleName(shown.accessibleLabel);
    if (resized)
        updateGeometry();
    update();
}

QSize TimeReadout::sizeHint() const
{
    const QFontMetricsF big(timeFont);
    const QFontMetricsF small(durationFont);
    const qreal width = big.horizontalAdvance(shown.time) + spacing + small.horizontalAdvance(shown.duration);
    const qreal height = std::max(big.ascent(), small.ascent()) + std::max(big.descent(), small.descent());
    // Rounded up, so a fractional width does not cut off the last digit.
    return {int(std::ceil(width)), int(std::ceil(height))};
}

void TimeReadout::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetricsF big(timeFont);
    const QFontMetricsF small(durationFont);
    // Both texts stand on one baseline, the row centred vertically in the widget.
    const qreal ascent = std::max(big.ascent(), small.ascent());
    const qreal rowHeight = ascent + std::max(big.descent(), small.descent());
    // In a widget 40 high, a row of 24 with an ascent of 18 gets its baseline at (40 - 24) / 2 +
    // 18 = 26.
    const qreal baseline = (height() - rowHeight) / 2 + ascent;

    painter.setFont(timeFont);
    painter.setPen(Theme::primaryLabel());
    painter.drawText(QPointF(0, baseline), shown.time);

    painter.setFont(durationFont);
    painter.setPen(Theme::secondaryLabel());
    painter.drawText(QPointF(big.horizontalAdvance(shown.time) + spacing, baseline), shown.duration);
}
