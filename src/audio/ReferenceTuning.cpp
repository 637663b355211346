/*
 * Turns a measured cent offset into a correction, a reference frequency and JSON. The correction
 * and the frequency go through isValid() first, and isAt440() builds on hertz(), whereas the JSON
 * conversions do not apply that check.
 */
#include "audio/ReferenceTuning.h"

#include "audio/JsonFields.h"

#include <cmath>

namespace
{
const QString offsetKey = QStringLiteral("offsetCents");
constexpr double maxOffsetCents = 50;
} // namespace

bool ReferenceTuning::isValid() const
{
    return offsetCents && std::isfinite(*offsetCents) && std::abs(*offsetCents) <= maxOffsetCents;
}

std::optional<double> ReferenceTuning::correctionCents() const
{
    if (!isValid())
        return std::nullopt;
    return -*offsetCents;
}

std::optional<double> ReferenceTuning::hertz(double fineCents) const
{
    if (!isValid())
        return std::nullopt;
    return 440.0 * std::exp2((*offsetCents + fineCents) / 1200.0);
}

bool ReferenceTuning::isAt440(double fineCents) const
{
    const auto hz = hertz(fineCents);
    // Rounding to tenths accepts about 439.95 to 440.05 Hz, roughly 0.2 cents either way; an
    // offset of 30 with fineCents of −30 gives 440.
    return hz && std::isfinite(*hz) && std::round(*hz * 10.0) == 4400.0;
}

QJsonObject ReferenceTuning::toJson() const
{
    QJsonObject object;
    if (offsetCents)
        object.insert(offsetKey, JsonFields::finiteNumber(*offsetCents));
    return object;
}

ReferenceTuning ReferenceTuning::fromJson(const QJsonObject& object)
{
    return ReferenceTuning(JsonFields::optionalNumber(object, offsetKey));
}
