/*
 * Keeps secrets in memory in place of the platform's store. Code under test uses load, save and
 * remove, which fail while the store is switched off; tests use raw and putRaw, which work
 * regardless. One lock guards the items, the switch and the read count, since calls may come from
 * several threads.
 */
#include "support/MemorySecretStore.h"

#include <QCoreApplication>
#include <QThread>

std::shared_ptr<MemorySecretStore> MemorySecretStore::installFresh()
{
    auto store = std::make_shared<MemorySecretStore>();
    // The installed store and the returned one are the same object, so the test sees what the code
    // saves.
    SecretStore::install(store);
    return store;
}

void MemorySecretStore::setAvailable(bool available)
{
    std::lock_guard guard(lock);
    // The items stay, and can be loaded again once the store is back on.
    isAvailable = available;
}

std::optional<QByteArray> MemorySecretStore::raw(const QString& key, const QString& service) const
{
    std::lock_guard guard(lock);
    if (!items.contains({service, key}))
        return std::nullopt;
    return items.value({service, key});
}

void MemorySecretStore::putRaw(const QString& key, const QByteArray& data, const QString& service)
{
    std::lock_guard guard(lock);
    items.insert({service, key}, data);
}

int MemorySecretStore::itemCount() const
{
    std::lock_guard guard(lock);
    return int(items.size());
}

int MemorySecretStore::readsOffTheMainThread() const
{
    std::lock_guard guard(lock);
    return offMainReads;
}

std::optional<QByteArray> MemorySecretStore::load(const QString& service, const QString& key)
{
    std::lock_guard guard(lock);
    const QCoreApplication* app = QCoreApplication::instance();
    // Counted before the lookup, so failed reads count as well. Without an application object
    // there is no main thread to compare with, and nothing is counted.
    if (app && QThread::currentThread() != app->thread())
        ++offMainReads;
    if (!isAvailable || !items.contains({service, key}))
        return std::nullopt;
    return items.value({service, key});
}

bool MemorySecretStore::save(const QString& service, const QString& key, const QByteArray& data)
{
    std::lock_guard guard(lock);
    if (!isAvailable)
        return false;
    items.insert({service, key}, data);
    return true;
}

bool MemorySecretStore::remove(const QString& service, const QString& key)
{
    std::lock_guard guard(lock);
    if (!isAvailable)
        return false;
    items.remove({service, key});
    // Removing an item that is not there also succeeds.
    return true;
}
