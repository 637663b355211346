#include "views/WheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>

WheelGuard::WheelGuard(QObject* parent) : QObject(parent)
{
    qApp->installEventFilter(this);
}

WheelGuard::~WheelGuard()
{
    qApp->removeEventFilter(this);
}

bool WheelGuard::takesWheelValues(const QWidget* widget)
{
    // A scroll bar is the page's own; everything else that steps a value is guarded.
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    return qobject_cast<const QAbstractSlider*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QComboBox*>(widget);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || !watched->isWidgetType())
        return false;
    auto* control = static_cast<QWidget*>(watched);
    if (!takesWheelValues(control) || control->hasFocus())
        return false;

    // Handed to the nearest scrolling page around the control, as if the control
    // were not there. Done here rather than by ignoring the event: Qt passes an
    // ignored wheel to the parents only for events from the window system.
    const auto& wheel = static_cast<const QWheelEvent&>(*event);
    for (QWidget* parent = control->parentWidget(); parent; parent = parent->parentWidget()) {
        auto* area = qobject_cast<QAbstractScrollArea*>(parent);
        if (!area || !area->viewport()->isAncestorOf(control))
            continue;
        QWidget* page = area->viewport();
        const QPointF at = control->mapTo(page, wheel.position());
        QWheelEvent moved(at, wheel.globalPosition(), wheel.pixelDelta(), wheel.angleDelta(), wheel.buttons(),
                          wheel.modifiers(), wheel.phase(), wheel.inverted(), wheel.source(),
                          wheel.pointingDevice());
        QApplication::sendEvent(page, &moved);
        break;
    }
    event->accept();
    return true;
}
