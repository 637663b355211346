/*
 * Frames content in a padded vertical layout and paints a rounded panel behind it. paintEvent()
 * passes its own rectangle to the static paintChrome(), which other widgets can call with their
 * painter.
 */
#include "views/StudioPanel.h"

#include "views/Theme.h"

#include <QPainter>
#include <QVBoxLayout>

StudioPanel::StudioPanel(QWidget* parent) : QWidget(parent), column(new QVBoxLayout(this))
{
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

StudioPanel* studioPanel(QWidget* content, QWidget* parent)
{
    auto* panel = new StudioPanel(parent);
    panel->setContent(content);
    return panel;
}

void StudioPanel::setContent(QWidget* content)
{
    // Null is ignored and leaves the panel empty; a second widget would go below the first.
    if (content)
        column->addWidget(content, 0, Qt::AlignLeft);
}

void StudioPanel::paintChrome(QPainter& painter, const QRectF& area, qreal radius)
{
    // The painter belongs to the caller, so its pen, brush and hints are put back at the end.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::panelFill());
    painter.drawRoundedRect(area, radius, radius);
    // Stroked half a pixel in, so the whole 1-pixel line lies inside the shape.
    QPen border(Theme::panelStroke(), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    border.setMiterLimit(10);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks with the inset, 14 to 13.5, which keeps the two curves parallel.
    painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.restore();
}

void StudioPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintChrome(painter, QRectF(rect()));
}
