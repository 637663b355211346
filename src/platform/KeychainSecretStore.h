#pragma once

#include "platform/SecretStore.h"

// The system keyring (Secret Service) through QtKeychain, with the insecure
// plain-file fallback switched off: without a keyring nothing is stored.
//
// QtKeychain jobs belong to the main thread's event loop, so calls from other threads
// are carried out on the main thread while the caller waits.
class KeychainSecretStore : public SecretStore
{
protected:
    std::optional<QByteArray> load(const QString& service, const QString& key) override;
    bool save(const QString& service, const QString& key, const QByteArray& data) override;
    bool remove(const QString& service, const QString& key) override;
};
