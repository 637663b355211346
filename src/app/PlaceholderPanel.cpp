/*
 * Paints the studio panel's chrome over its whole area and centres the caption on it; the
 * constructor sets only the object name, minimum height and stretch.
 */
#include "app/PlaceholderPanel.h"

#include "views/StudioPanel.h"
#include "views/Theme.h"

#include <QPainter>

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
    StudioPanel::paintChrome(painter, rect());

    // The text comes after the chrome, which would otherwise paint over it.
    painter.setFont(Theme::font(Theme::TextStyle::Caption));
    painter.setPen(Theme::tertiaryLabel());
    painter.drawText(rect(), Qt::AlignCenter, text);
}
