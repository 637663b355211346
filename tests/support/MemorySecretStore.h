#pragma once

#include "platform/SecretStore.h"

#include <QHash>

#include <memory>
#include <mutex>

// An in-memory keyring for unit tests. `available` = false behaves like a machine
// without a keyring service: reads find nothing and writes fail.
class MemorySecretStore : public SecretStore
{
public:
    // Installs a fresh store for the lifetime of the returned object.
    static std::shared_ptr<MemorySecretStore> installFresh();

    void setAvailable(bool available);
    // The raw item data as stored, absent when there is no item.
    std::optional<QByteArray> raw(const QString& key, const QString& service = SecretStore::service) const;
    // Puts bytes into the store as they are (for data no write would produce).
    void putRaw(const QString& key, const QByteArray& data, const QString& service = SecretStore::service);
    int itemCount() const;
    // Reads made from a thread other than the main thread. The system keyring answers
    // those by waiting for the main thread, so a worker that the main thread may wait
    // for must not make one.
    int readsOffTheMainThread() const;

protected:
    std::optional<QByteArray> load(const QString& service, const QString& key) override;
    bool save(const QString& service, const QString& key, const QByteArray& data) override;
    bool remove(const QString& service, const QString& key) override;

private:
    mutable std::mutex lock;
    // Keyed by service and account.
    QHash<std::pair<QString, QString>, QByteArray> items;
    bool isAvailable = true;
    int offMainReads = 0;
};

// Installs a fresh MemorySecretStore and restores the system keyring on destruction.
class ScopedMemorySecretStore
{
public:
    ScopedMemorySecretStore() : store(MemorySecretStore::installFresh()) {}
    ~ScopedMemorySecretStore() { SecretStore::install(nullptr); }
    MemorySecretStore* operator->() const { return store.get(); }

private:
    std::shared_ptr<MemorySecretStore> store;
};
