/*
 * Paints one tinted symbol scaled to the widget's square, and schedules a repaint when the name or
 * tint really changes.
 */
#include "views/SymbolView.h"

#include "platform/SymbolImages.h"

#include <QPainter>

#include <cmath>

SymbolView::SymbolView(const QString& symbolName, const QColor& tint, qreal side, QWidget* parent)
    : QWidget(parent), name(symbolName), colour(tint), side(side)
{
    setFixedSize(sizeHint());
}

void SymbolView::setSymbol(const QString& symbolName)
{
    if (symbolName == name)
        return;
    name = symbolName;
    update();
}

void SymbolView::setTint(const QColor& tint)
{
    if (tint == colour)
        return;
    colour = tint;
    update();
}

QSize SymbolView::sizeHint() const
{
    // Rounded up, so a side of 12.5 gets a 13-pixel widget.
    const int whole = int(std::ceil(side));
    return {whole, whole};
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Asks for device pixels to stay sharp: side 16 at ratio 1.5 needs a 24-pixel image.
    const int pixels = int(std::ceil(side * devicePixelRatioF()));
    const QPixmap image = SymbolImages::icon(name, colour).pixmap(QSize(pixels, pixels));
    painter.drawPixmap(QRectF(rect()), image, QRectF(image.rect()));
}
