/*
 * Paints a text button that doubles as a progress bar. setProgress() stores the value and asks for
 * a repaint, and paintEvent() draws the track, the accent part and the label in that order.
 * Painting and hit testing build the same rounded shape from pill(), so a press counts only where
 * the button is drawn.
 */
#include "views/FillButton.h"

#include "views/ButtonLook.h"
#include "views/Theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

FillButton::FillButton(QWidget* parent) : FillButton(QString(), parent) {}

FillButton::FillButton(const QString& text, QWidget* parent) : QAbstractButton(parent)
{
    setText(text);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FillButton::setProgress(double progress)
{
    // Compare what is drawn: a NaN never equals itself, and 3 draws the same as 1.
    const bool changed = fillFraction(progress) != fillFraction(value);
    // The raw value is kept even when nothing is redrawn, so progress() returns what was set, such
    // as 3.
    value = progress;
    if (changed)
        update();
}

QSize FillButton::sizeHint() const
{
    const QFontMetricsF metrics(font());
    const qreal width = metrics.horizontalAdvance(text()) + 2 * fillButtonHorizontalPadding;
    const qreal height = metrics.height() + 2 * fillButtonVerticalPadding;
    // Rounded up, since losing a fraction of a pixel would leave the label too little room.
    return {int(std::ceil(width)), int(std::ceil(height))};
}

QRectF FillButton::pill() const
{
    return QRectF(rect());
}

void FillButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1 : disabledOpacity);
    const QRectF area = pill();
    QPainterPath clip;
    clip.addRoundedRect(area, fillButtonCornerRadius, fillButtonCornerRadius);
    // The accent part is a plain rectangle; this clip rounds its corners where it meets the ends
    // of the pill.
    painter.setClipPath(clip);

    painter.fillRect(area, Theme::white(0.2));
    const double fraction = fillFraction(value);
    if (fraction > 0)
        painter.fillRect(QRectF(area.left(), area.top(), area.width() * fraction, area.height()),
                         Theme::accent());

    painter.setClipping(false);
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(area.adjusted(fillButtonHorizontalPadding, fillButtonVerticalPadding,
                                   -fillButtonHorizontalPadding, -fillButtonVerticalPadding),
                     Qt::AlignCenter, text());
}

bool FillButton::hitButton(const QPoint& pos) const
{
    QPainterPath shape;
    shape.addRoundedRect(pill(), fillButtonCornerRadius, fillButtonCornerRadius);
    // pos names a pixel's top-left corner; adding half a pixel tests its centre.
    return shape.contains(QPointF(pos) + QPointF(0.5, 0.5));
}
