#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Small secrets (the GPU server's access token, the cloud credentials) kept outside
// the settings file.
// Every call goes to the installed store, by default the system keyring through
// KeychainSecretStore; tests install an in-memory store instead. Nothing is cached.
//
// Any thread; may block while the keyring answers. A call from a thread other than
// the main thread waits for the main thread, so the main thread must never wait for
// that caller.
class SecretStore
{
public:
    // The keyring service of the program's own items; the key is the item's account.
    static inline const QString service = QStringLiteral("com.harrowfen.quillmarsh");

    virtual ~SecretStore() = default;

    // The stored text, unchanged. Absent when there is none, when the store failed,
    // and when the stored bytes are empty or not valid UTF-8.
    static std::optional<QString> read(const QString& key);

    // Stores the value trimmed of whitespace and newlines at both ends; an absent or
    // blank value deletes the item. Returns false when the store could not do it (no
    // keyring service, access refused); deleting an item that does not exist succeeds.
    static bool write(const QString& key, const std::optional<QString>& value);

    // The raw data of the item of `account` under another `service` (an item whose
    // identity was fixed before this program); absent when there is none or the store
    // failed. Empty data counts as data.
    static std::optional<QByteArray> readItem(const QString& service, const QString& account);
    // Creates that item with `data` or replaces its data. False when the store failed.
    static bool writeItem(const QString& service, const QString& account, const QByteArray& data);

    // Sends every later call to `store`; nullptr restores the system keyring.
    static void install(std::shared_ptr<SecretStore> store);

protected:
    // The raw item data; absent when there is no item or the store failed.
    virtual std::optional<QByteArray> load(const QString& service, const QString& key) = 0;
    // Creates the item or replaces its data.
    virtual bool save(const QString& service, const QString& key, const QByteArray& data) = 0;
    // Deletes the item; true also when there was none.
    virtual bool remove(const QString& service, const QString& key) = 0;
};
