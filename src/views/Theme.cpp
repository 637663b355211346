#include "views/Theme.h"

namespace Theme
{

const QColor& accent()
{
    static const QColor colour = QColor::fromRgbF(0.68f, 0.48f, 1.0f, 1.0f);
    return colour;
}

} // namespace Theme
