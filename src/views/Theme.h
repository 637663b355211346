#pragma once

#include <QColor>

// The app's shared colours.
namespace Theme
{

// The accent colour (sRGB 0.68, 0.48, 1.0, opaque), made once on first use.
// Any thread; never blocks after the first call.
const QColor& accent();

} // namespace Theme
