/*
 * Passes secret reads and writes to one process-wide store, created on first use. The text calls
 * keep to the program's own service and convert through UTF-8, while the item calls hand over raw
 * bytes under the caller's service.
 */
#include "platform/SecretStore.h"

#include "platform/KeychainSecretStore.h"

#include <QStringDecoder>

#include <mutex>

namespace
{

std::mutex installedLock;
std::shared_ptr<SecretStore> installed;

std::shared_ptr<SecretStore> current()
{
    // Held only while the pointer is fetched, so a slow store never blocks install(). The returned
    // copy keeps a store alive through a call even when install() replaces it meanwhile.
    std::lock_guard guard(installedLock);
    if (!installed)
        installed = std::make_shared<KeychainSecretStore>();
    return installed;
}

} // namespace

std::optional<QString> SecretStore::read(const QString& key)
{
    const std::optional<QByteArray> data = current()->load(service, key);
    if (!data || data->isEmpty())
        return std::nullopt;
    // Stateless makes a sequence cut off at the end an error instead of input held for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString does the decoding, so hasError() means something only after it.
    QString text = decoder.decode(*data);
    if (decoder.hasError() || text.isEmpty())
        return std::nullopt;
    return text;
}

bool SecretStore::write(const QString& key, const std::optional<QString>& value)
{
    const QString trimmed = value.value_or(QString()).trimmed();
    if (trimmed.isEmpty())
        return current()->remove(service, key);
    return current()->save(service, key, trimmed.toUtf8());
}

std::optional<QByteArray> SecretStore::readItem(const QString& service, const QString& account)
{
    return current()->load(service, account);
}

bool SecretStore::writeItem(const QString& service, const QString& account, const QByteArray& data)
{
    return current()->save(service, account, data);
}

void SecretStore::install(std::shared_ptr<SecretStore> store)
{
    std::lock_guard guard(installedLock);
    installed = std::move(store);
}
