#pragma once

#include <QJsonValue>

#include <cmath>
#include <cstdint>
#include <optional>

// A JSON number that is a whole number, exactly. Qt reads every number as a double, so
// anything with a fraction or beyond 2^53 (where doubles skip integers) is refused
// rather than rounded. Absent for every other value.
inline std::optional<int64_t> jsonWholeNumber(const QJsonValue& value)
{
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::trunc(number) != number || std::fabs(number) > exactLimit)
        return std::nullopt;
    return int64_t(number);
}
