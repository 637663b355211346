#include "app/ElidedLabel.h"

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode(mode)
{
    setTextFormat(Qt::PlainText); // names and statuses may carry file and tool texts
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    if (text == full && !QLabel::text().isEmpty())
        return;
    full = text;
    // The hint follows the whole text, so a layout with room shows all of it.
    setText(full);
    updateGeometry();
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {std::min(40, QLabel::sizeHint().width()), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    const QString shown = fontMetrics().elidedText(full, mode, width());
    if (shown != text())
        setText(shown);
    setToolTip(shown == full ? QString() : full);
}
