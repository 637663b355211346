#include "audio/GorvaneTime.h"

#include <cmath>
#include <cstdint>

QString gorvaneTime(double seconds, bool precision)
{
    if (!std::isfinite(seconds))
        return precision ? QStringLiteral("0:00.00") : QStringLiteral("0:00");
    double rounded = std::round(seconds * 100.0);
    // Beyond 2^63 hundredths (some 2.9 billion years) the count is held at the
    // largest one a signed 64-bit integer takes rather than overflowing.
    constexpr double countLimit = 9223372036854775807.0;
    if (rounded >= countLimit)
        rounded = std::nextafter(countLimit, 0.0);
    const int64_t count = rounded < 0 ? 0 : static_cast<int64_t>(rounded);
    const long long minutes = count / 6000;
    const long long wholeSeconds = (count / 100) % 60;
    const long long hundredths = count % 100;
    if (precision)
        return QString::asprintf("%lld:%02lld.%02lld", minutes, wholeSeconds, hundredths);
    return QString::asprintf("%lld:%02lld", minutes, wholeSeconds);
}
