#include "app/PlaceholderPanel.h"

#include "views/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace
{
constexpr qreal cornerRadius = 14;
}

PlaceholderPanel::PlaceholderPanel(const QString& slotName, const QString& caption, int minimumHeight,
                                   QWidget* parent)
    : QWidget(parent), text(caption)
{
    setObjectName(slotName);
    setMinimumHeight(minimumHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void PlaceholderPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath outline;
    outline.addRoundedRect(box, cornerRadius, cornerRadius);
    painter.fillPath(outline, Theme::panelFill());
    painter.setPen(QPen(Theme::panelStroke(), 1));
    painter.drawPath(outline);

    painter.setFont(Theme::font(Theme::TextStyle::Caption));
    painter.setPen(Theme::tertiaryLabel());
    painter.drawText(rect(), Qt::AlignCenter, text);
}
