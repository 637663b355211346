#pragma once

#include <QObject>

class QWidget;

// Keeps the mouse wheel for scrolling. A slider, spin box or combo box takes the
// wheel only while it has the keyboard focus (clicked or tabbed to); otherwise the
// wheel scrolls the page under the pointer, so scrolling past a control never
// changes a value. Installed once as an application event filter; removed when
// destroyed. Main thread only.
class WheelGuard : public QObject
{
    Q_OBJECT
public:
    explicit WheelGuard(QObject* parent = nullptr);
    ~WheelGuard() override;

    // Whether `widget` is a control that the wheel would change.
    static bool takesWheelValues(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
