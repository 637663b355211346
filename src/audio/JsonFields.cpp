#include "audio/JsonFields.h"

#include "platform/AppError.h"

#include <cmath>
#include <limits>

namespace JsonFields
{

// Never returns, so a reader can convert straight after its check without an else branch.
void failDecode(const QString& key)
{
    throw AppError(QStringLiteral("The saved record is damaged (“%1” is missing or not readable).").arg(key));
}

namespace
{

// Gives the member whatever its type. A null passes here and then fails the caller's type check,
// so null is an error for a required member.
QJsonValue required(const QJsonObject& object, const QString& key)
{
    const auto found = object.constFind(key);
    if (found == object.constEnd())
        failDecode(key);
    return found.value();
}

// Missing and null both count as absent.
std::optional<QJsonValue> present(const QJsonObject& object, const QString& key)
{
    const auto found = object.constFind(key);
    if (found == object.constEnd() || found.value().isNull())
        return std::nullopt;
    return found.value();
}

} // namespace

double requireNumber(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = required(object, key);
    if (!value.isDouble())
        failDecode(key);
    return value.toDouble();
}

bool requireBool(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = required(object, key);
    if (!value.isBool())
        failDecode(key);
    return value.toBool();
}

QString requireString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = required(object, key);
    if (!value.isString())
        failDecode(key);
    return value.toString();
}

QJsonObject requireObject(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = required(object, key);
    if (!value.isObject())
        failDecode(key);
    return value.toObject();
}

QJsonArray requireArray(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = required(object, key);
    if (!value.isArray())
        failDecode(key);
    return value.toArray();
}

int requireInteger(const QJsonObject& object, const QString& key)
{
    const double value = requireNumber(object, key);
    // The range is tested on the double because casting one outside int's range is undefined
    // behaviour. 3.0 passes, 3.5 fails the trunc test and 2147483648 fails the upper bound.
    if (value != std::trunc(value) || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        failDecode(key);
    return static_cast<int>(value);
}

std::optional<double> optionalNumber(const QJsonObject& object, const QString& key)
{
    const auto value = present(object, key);
    if (!value)
        return std::nullopt;
    // Only absence is forgiven: a number written as the string "12" throws here instead of reading
    // as absent.
    if (!value->isDouble())
        failDecode(key);
    return value->toDouble();
}

std::optional<bool> optionalBool(const QJsonObject& object, const QString& key)
{
    const auto value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->isBool())
        failDecode(key);
    return value->toBool();
}

std::optional<QString> optionalString(const QJsonObject& object, const QString& key)
{
    const auto value = present(object, key);
    if (!value)
        return std::nullopt;
    // An empty string is a present value and is returned as such, distinct from nullopt.
    if (!value->isString())
        failDecode(key);
    return value->toString();
}

std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key)
{
    const auto value = present(object, key);
    if (!value)
        return std::nullopt;
    // An empty object passes too, so callers can tell `{}` from a missing member.
    if (!value->isObject())
        failDecode(key);
    return value->toObject();
}

std::optional<QJsonArray> optionalArray(const QJsonObject& object, const QString& key)
{
    const auto value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->isArray())
        failDecode(key);
    return value->toArray();
}

QJsonValue finiteNumber(double value)
{
    // Catches NaN and both infinities before the value gets into a record; the exception abandons
    // whatever the caller was building.
    if (!std::isfinite(value))
        throw AppError(QStringLiteral("A value that is not a finite number can’t be saved."));
    return QJsonValue(value);
}

} // namespace JsonFields
