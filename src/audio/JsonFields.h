#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <optional>

// Reading and writing the members of the program's saved JSON records with the
// same strictness everywhere: a required member that is missing or of the wrong
// type fails the whole record, an optional one reads as absent when missing or
// null, and a number that is not finite is never written (the JSON writer would
// silently turn it into null and the record would read back differently).
//
// Every failure throws AppError. Pure functions, any thread.
namespace JsonFields
{

double requireNumber(const QJsonObject& object, const QString& key);
bool requireBool(const QJsonObject& object, const QString& key);
QString requireString(const QJsonObject& object, const QString& key);
QJsonObject requireObject(const QJsonObject& object, const QString& key);
QJsonArray requireArray(const QJsonObject& object, const QString& key);

// A number that must hold a whole value within the range of int.
int requireInteger(const QJsonObject& object, const QString& key);

std::optional<double> optionalNumber(const QJsonObject& object, const QString& key);
std::optional<bool> optionalBool(const QJsonObject& object, const QString& key);
std::optional<QString> optionalString(const QJsonObject& object, const QString& key);
std::optional<QJsonObject> optionalObject(const QJsonObject& object, const QString& key);
std::optional<QJsonArray> optionalArray(const QJsonObject& object, const QString& key);

// The value itself, or a thrown AppError when it is infinite or not a number.
QJsonValue finiteNumber(double value);

// The failure of a record that does not decode.
[[noreturn]] void failDecode(const QString& key);

} // namespace JsonFields
