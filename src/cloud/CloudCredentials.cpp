/*
 * Moves one record of three texts between memory and the keyring as compact JSON. Saving goes
 * through json() and reading through fromJson(), so both must use the same key names: a key
 * renamed in only one of them would make saved records read as absent.
 */
#include "cloud/CloudCredentials.h"

#include "platform/SecretStore.h"
#include "separation/CloudFailure.h"

#include <QJsonDocument>
#include <QJsonObject>

std::optional<CloudCredentials> CloudCredentials::read()
{
    const std::optional<QByteArray> data = SecretStore::readItem(keychainService, keychainAccount);
    if (!data)
        return std::nullopt;
    return fromJson(*data);
}

void CloudCredentials::save() const
{
    if (!SecretStore::writeItem(keychainService, keychainAccount, json()))
        throw CloudFailure(QStringLiteral("Could not save credentials in Keychain."));
}

QByteArray CloudCredentials::json() const
{
    const QJsonObject object{{QStringLiteral("apiKey"), apiKey},
                             {QStringLiteral("accessKey"), accessKey},
                             {QStringLiteral("secretKey"), secretKey}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<CloudCredentials> CloudCredentials::fromJson(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Valid JSON is not enough, since an array also parses without error.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue api = object.value(QStringLiteral("apiKey"));
    const QJsonValue access = object.value(QStringLiteral("accessKey"));
    const QJsonValue secret = object.value(QStringLiteral("secretKey"));
    // A missing key is not an empty one: such a record is no record at all.
    if (!api.isString() || !access.isString() || !secret.isString())
        return std::nullopt;
    // The values are matched to the fields by position, and all three are QString, so reordering
    // the struct's fields would swap them without a compile error.
    return CloudCredentials{api.toString(), access.toString(), secret.toString()};
}
