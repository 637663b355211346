#pragma once

#include "views/RoundButton.h"

// A small round icon button with an on state (see roundIconButtonLook): the loop
// switch, zoom buttons and the like. Main thread.
class RoundIconButton : public RoundButton
{
    Q_OBJECT

public:
    static constexpr qreal defaultSize = 32;

    explicit RoundIconButton(QWidget* parent = nullptr) : RoundIconButton(defaultSize, false, parent) {}
    RoundIconButton(qreal size, bool active, QWidget* parent = nullptr)
        : RoundButton(size, parent), on(active)
    {
    }

    // The on state: accent fill and a black label. Repaints only on a real change.
    void setActive(bool active)
    {
        if (active == on)
            return;
        on = active;
        update();
    }
    bool isActive() const { return on; }

protected:
    RoundButtonLook look() const override
    {
        return roundIconButtonLook(diameter(), on, isEnabled(), isDown());
    }

private:
    bool on;
};
