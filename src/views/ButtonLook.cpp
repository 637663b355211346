/*
 * Computes how round buttons look from their state, and holds the hit test for a circle and the
 * clamping of a progress value. Nothing here paints or keeps state.
 */
#include "views/ButtonLook.h"

#include "views/Theme.h"

#include <algorithm>
#include <cmath>

RoundButtonLook transportButtonLook(qreal size, bool enabled, bool pressed)
{
    RoundButtonLook look;
    look.size = size;
    look.labelFont = Theme::systemFont(size * 0.4, QFont::Bold);
    look.labelColour = Qt::white;
    look.fill = Theme::accent();
    // This alpha combines with the opacity below: a disabled circle shows at 0.35 × 0.6 = 0.21,
    // its label at 0.6.
    look.fill.setAlphaF(enabled ? 1.0f : 0.35f);
    look.ring = Theme::white(0.18);
    look.scale = pressed ? 0.94 : 1.0;
    look.opacity = enabled ? 1.0 : 0.6;
    return look;
}

RoundButtonLook roundIconButtonLook(qreal size, bool active, bool enabled, bool pressed)
{
    RoundButtonLook look;
    look.size = size;
    look.labelFont = Theme::systemFont(size * 0.4, QFont::DemiBold);
    look.labelColour = active ? QColor(Qt::black) : Theme::primaryLabel();
    look.fill = active ? Theme::accent() : Theme::white(pressed ? 0.18 : 0.09);
    look.ring = Theme::white(0.12);
    look.scale = 1;
    look.opacity = enabled ? 1.0 : 0.4;
    return look;
}

bool insideCircle(const QRectF& bounds, const QPointF& point)
{
    const qreal radius = std::min(bounds.width(), bounds.height()) / 2;
    const QPointF offset = point - bounds.center();
    // Comparing squares needs no root: in a 44 by 44 square at the origin, (6, 6) gives 512
    // against 484 and is outside.
    return offset.x() * offset.x() + offset.y() * offset.y() <= radius * radius;
}

double fillFraction(double progress)
{
    // Negated so that NaN, for which progress > 0 is false, also gives 0.
    if (!(progress > 0))
        return 0;
    return progress < 1 ? progress : 1;
}
