#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QRectF>

// What the app's painted buttons look like in each state, as plain values: the
// widgets only paint what these return, so every rule is checked without a widget.
// Sizes are logical pixels. Pure; main thread (QFont).

// One frame of a round button.
struct RoundButtonLook {
    qreal size = 0;     // the circle's diameter and the button's width and height
    QFont labelFont;    // the label's font (its pixel size also sizes a symbol label)
    QColor labelColour; // the label (text or symbol) colour
    QColor fill;        // the circle's fill
    QColor ring;        // the 1-pixel ring drawn just inside the circle's edge
    qreal scale = 1;    // the whole button, scaled about its centre
    qreal opacity = 1;  // the whole button's opacity
};

// The round play and stop buttons: an accent circle (dimmed to 0.35 when disabled)
// with a white bold label at 0.4 × size and a faint white ring; shrinks to 0.94 while
// pressed; the whole button at 0.6 when disabled. `size` defaults to 44 at the callers.
RoundButtonLook transportButtonLook(qreal size, bool enabled, bool pressed);

// The small round icon buttons with an on state: accent fill and a black label when
// `active` (pressing changes nothing then); otherwise white at 0.18 while pressed and
// 0.09 when not, with a primary label. Semibold label at 0.4 × size; the whole button
// at 0.4 when disabled; never scaled. `size` defaults to 32 at the callers.
RoundButtonLook roundIconButtonLook(qreal size, bool active, bool enabled, bool pressed);

// True when `point` lies in the circle inscribed in `bounds` (edge included): a round
// button reacts to presses on its circle only, not on the corners of its square.
bool insideCircle(const QRectF& bounds, const QPointF& point);

// The filled share of a progress pill: `progress` held between 0 and 1; below 0 or not
// a number gives 0.
double fillFraction(double progress);

// The progress pill's padding around its label: 12 left and right, 6 top and bottom.
constexpr qreal fillButtonHorizontalPadding = 12;
constexpr qreal fillButtonVerticalPadding = 6;
constexpr qreal fillButtonCornerRadius = 6;
