#pragma once

#include "views/RoundButton.h"

// The round accent play, pause and stop buttons of the transports (see
// transportButtonLook). Main thread.
class TransportButton : public RoundButton
{
    Q_OBJECT

public:
    static constexpr qreal defaultSize = 44;

    explicit TransportButton(QWidget* parent = nullptr) : TransportButton(defaultSize, parent) {}
    explicit TransportButton(qreal size, QWidget* parent = nullptr) : RoundButton(size, parent) {}

protected:
    RoundButtonLook look() const override { return transportButtonLook(diameter(), isEnabled(), isDown()); }
};
