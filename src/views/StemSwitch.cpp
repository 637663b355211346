/*
 * Turns an on flag and a light colour into a key's text, fill and border colours, then paints
 * them. The flag lives in the style struct, which setSelected() changes and paintEvent() reads.
 */
#include "views/StemSwitch.h"

#include "views/Theme.h"

#include <QPainter>
#include <QPainterPath>

QColor StemSwitchStyle::foreground() const
{
    return selected ? QColor(Qt::black) : Theme::secondaryLabel();
}

QColor StemSwitchStyle::fill() const
{
    return selected ? light : Theme::white(0.08);
}

QColor StemSwitchStyle::border() const
{
    return Theme::white(selected ? 0.45 : 0.12);
}

StemSwitch::StemSwitch(const QString& letter, const QColor& light, QWidget* parent)
    : QAbstractButton(parent), style{false, light}
{
    setText(letter);
    setFixedSize(keyWidth, keyHeight);
    setFont(Theme::systemFont(11, QFont::Bold, Theme::FontDesign::Rounded));
    // Set by hand, because setSelected(false) on a new switch returns early and would leave the
    // description empty.
    setAccessibleDescription(QStringLiteral("Off"));
}

void StemSwitch::setSelected(bool on)
{
    if (on == style.selected)
        return;
    style.selected = on;
    setAccessibleDescription(on ? QStringLiteral("On") : QStringLiteral("Off"));
    update();
}

void StemSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(StemSwitchStyle::opacity(isDown(), isEnabled()));
    // Inset by half the pen's width: the outline runs from 0.5 to 25.5 across, so its 1-pixel
    // stroke fills whole pixels from 0 to 26.
    const QRectF key(0.5, 0.5, keyWidth - 1, keyHeight - 1);
    painter.setBrush(style.fill());
    painter.setPen(QPen(style.border(), 1));
    painter.drawRoundedRect(key, 5, 5);
    painter.setPen(style.foreground());
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}
