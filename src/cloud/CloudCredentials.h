#pragma once

#include <QString>

#include <optional>

// The user's own RunPod credentials, kept as JSON (keys equal to the field names) in
// the keyring item of service "com.harrowfen.gorvane.cloud", account "runpod". The
// program holds no credentials of its own.
//
// Any thread; read() and save() may block while the keyring answers (see SecretStore).
struct CloudCredentials {
    QString apiKey;    // the serverless API's bearer token
    QString accessKey; // the storage access key id, first element of every signature's credential
    QString secretKey; // the seed of every signing key; never sent, shown or logged

    static inline const QString keychainService = QStringLiteral("com.harrowfen.gorvane.cloud");
    static inline const QString keychainAccount = QStringLiteral("runpod");

    // The stored record; absent when there is none, the keyring failed, or the JSON
    // lacks a field or holds a non-text value. Reports nothing.
    static std::optional<CloudCredentials> read();

    // Stores the record, replacing an earlier one. Throws CloudFailure "Could not save
    // credentials in Keychain." when the keyring refuses; the earlier item then stays.
    void save() const;

    // The record as stored: a JSON object of the three texts.
    QByteArray json() const;
    // The record in `json`, under the rules of read().
    static std::optional<CloudCredentials> fromJson(const QByteArray& json);
};
