/*
 * Builds a label and recolours it through a copy of its palette, so roles other than WindowText
 * keep their colours.
 */
#include "views/TextLabel.h"

#include <QLabel>

QLabel* textLabel(const QString& text, Theme::TextStyle style, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}
