/*
 * Draws a round button from the look() its subclass returns and takes presses only within the
 * circle. The setters store a new value and ask for a repaint; paintEvent then fetches the look
 * afresh, so a subclass whose own flags change must call update() itself.
 */
#include "views/RoundButton.h"

#include "platform/SymbolImages.h"

#include <QPainter>

#include <cmath>

RoundButton::RoundButton(qreal diameter, QWidget* parent) : QAbstractButton(parent), size(diameter)
{
    // Space belongs to the window's play / pause, so a clicked button must not keep it.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(sizeHint());
}

void RoundButton::setSymbol(const QString& name)
{
    if (name == symbolName)
        return;
    symbolName = name;
    update();
}

void RoundButton::setDiameter(qreal diameter)
{
    if (diameter == size)
        return;
    // The new size is stored first because sizeHint() computes the fixed size from it; 32.5 gives
    // a 33 pixel square.
    size = diameter;
    setFixedSize(sizeHint());
    updateGeometry();
    update();
}

QSize RoundButton::sizeHint() const
{
    const int side = int(std::ceil(size));
    return {side, side};
}

void RoundButton::paintEvent(QPaintEvent*)
{
    const RoundButtonLook current = look();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(current.opacity);

    const QRectF bounds(0, 0, width(), height());
    const QPointF centre = bounds.center();
    const QRectF circle(centre.x() - current.size / 2, centre.y() - current.size / 2, current.size,
                        current.size);
    // Scaling happens about the centre: moving there, scaling and moving back leaves the centre
    // point fixed.
    painter.translate(centre);
    painter.scale(current.scale, current.scale);
    painter.translate(-centre);

    painter.setPen(Qt::NoPen);
    painter.setBrush(current.fill);
    painter.drawEllipse(circle);
    // The ring lies inside the circle's edge, so its outer rim is the circle itself.
    painter.setPen(QPen(current.ring, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));

    if (!symbolName.isEmpty()) {
        const qreal side = current.labelFont.pixelSize();
        const QRectF box(centre.x() - side / 2, centre.y() - side / 2, side, side);
        const QIcon symbolIcon = SymbolImages::icon(symbolName, current.labelColour);
        // Asks for enough image pixels for the screen: a side of 15 at ratio 1.5 requests 23.
        const qreal ratio = devicePixelRatioF();
        const QPixmap image =
            symbolIcon.pixmap(QSize(int(std::ceil(side * ratio)), int(std::ceil(side * ratio))));
        painter.drawPixmap(box, image, QRectF(image.rect()));
    } else {
        painter.setFont(current.labelFont);
        painter.setPen(current.labelColour);
        painter.drawText(circle, Qt::AlignCenter, text());
    }
}

bool RoundButton::hitButton(const QPoint& pos) const
{
    // Tests the middle of the pressed pixel against the unscaled circle, so a look that shrinks
    // while pressed does not shrink the target.
    const QPointF centre = QRectF(rect()).center();
    return insideCircle(QRectF(centre.x() - size / 2, centre.y() - size / 2, size, size),
                        QPointF(pos) + QPointF(0.5, 0.5));
}
