#include "platform/KeychainSecretStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <functional>

namespace
{

// Runs `work` on the main thread and waits for it. Each keychain job is awaited in a
// local event loop, which is what makes the interface synchronous.
template <typename Result> Result onMainThread(const std::function<Result()>& work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return work();
    Result result{};
    QMetaObject::invokeMethod(
        app, [&] { result = work(); }, Qt::BlockingQueuedConnection);
    return result;
}

void runJob(QKeychain::Job& job, const QString& key)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    // A job may finish inside start() (no keyring service at all), before the loop runs.
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

} // namespace

std::optional<QByteArray> KeychainSecretStore::load(const QString& service, const QString& key)
{
    return onMainThread<std::optional<QByteArray>>([&]() -> std::optional<QByteArray> {
        QKeychain::ReadPasswordJob job(service);
        runJob(job, key);
        if (job.error() != QKeychain::NoError)
            return std::nullopt;
        return job.binaryData();
    });
}

bool KeychainSecretStore::save(const QString& service, const QString& key, const QByteArray& data)
{
    return onMainThread<bool>([&] {
        QKeychain::WritePasswordJob job(service);
        job.setBinaryData(data);
        runJob(job, key);
        return job.error() == QKeychain::NoError;
    });
}

bool KeychainSecretStore::remove(const QString& service, const QString& key)
{
    return onMainThread<bool>([&] {
        QKeychain::DeletePasswordJob job(service);
        runJob(job, key);
        return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
    });
}
