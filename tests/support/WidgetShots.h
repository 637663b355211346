#pragma once

#include <QColor>
#include <QImage>
#include <QString>

class QWidget;

// Widget pictures for view tests: the widget rendered at 2× over an opaque
// background, saved as <build>/screenshots/<name>.png so a reviewer can look at it.
// Tests assert on the returned image, never on the file. Main thread.
namespace WidgetShots
{

// The colour every shot is laid on (the top of the window's gradient).
QColor backdrop();

// `widget` at its present size, rendered at `scale` device pixels per logical pixel
// over backdrop(), saved under `name`.
QImage grab(QWidget& widget, const QString& name, qreal scale = 2);

// The colour at logical point (x, y) of an image grabbed at `scale`.
QColor at(const QImage& image, qreal x, qreal y, qreal scale = 2);

// `over` laid on `under`, as an opaque colour (what a translucent fill shows).
QColor composite(const QColor& over, const QColor& under);

// True when every channel of a and b differs by at most `tolerance` (0…255).
bool near(const QColor& a, const QColor& b, int tolerance = 3);

} // namespace WidgetShots
