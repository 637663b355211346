/*
 * Sets up a QLabel's text format, font and text colour in one place; textLabel only looks up the
 * font for a style and hands over to plainLabel.
 */
#include "views/PlainLabel.h"

#include <QLabel>

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}

QLabel* textLabel(const QString& text, Theme::TextStyle style, const QColor& colour, QWidget* parent)
{
    return plainLabel(text, Theme::font(style), colour, parent);
}
