#include "separation/StemServer.h"

#include "platform/SecretStore.h"
#include "separation/ServerExchange.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QThreadPool>

namespace
{

// The text without every trailing `character`.
QString trimmingSuffix(QString text, QChar character)
{
    while (!text.isEmpty() && text.back() == character)
        text.chop(1);
    return text;
}

const QString notAServerText =
    QStringLiteral("That address is not a Quillmarsh server. Check the server address.");

} // namespace

namespace StemServer
{

QString url()
{
    const QString stored = QSettings().value(urlKey).toString().trimmed();
    if (stored.isEmpty())
        return defaultURL;
    // Only slashes were stored: reading still gives a usable address.
    const QString address = trimmingSuffix(stored, u'/');
    return address.isEmpty() ? defaultURL : address;
}

void setUrl(const QString& address)
{
    const QString trimmed = address.trimmed();
    QSettings settings;
    if (trimmed.isEmpty())
        settings.remove(urlKey);
    else
        settings.setValue(urlKey, trimmingSuffix(trimmed, u'/'));
}

std::optional<QString> token()
{
    return SecretStore::read(tokenKey);
}

bool setToken(const std::optional<QString>& value)
{
    return SecretStore::write(tokenKey, value);
}

bool isConfigured()
{
    return token().has_value();
}

bool enabled()
{
    return QSettings().value(enabledKey, false).toBool();
}

void setEnabled(bool on)
{
    QSettings().setValue(enabledKey, on);
}

bool handles(StemLayout)
{
    return enabled() && isConfigured();
}

QString testNow(const QString& address, const QString& /*token*/)
{
    // The health check carries no credentials, so the token typed in the sheet is not
    // sent anywhere by the test.
    const std::optional<QUrl> health =
        ServerExchange::endpoint(trimmingSuffix(address.trimmed(), u'/'), QStringLiteral("/health"));
    if (!health)
        return notAServerText;
    // The jobs would refuse this address later; say so while the user is still typing.
    if (!ServerExchange::mayCarryToken(*health))
        return QStringLiteral("Use an https:// address: the access token is only sent over an encrypted "
                              "connection (plain http:// only to this computer).");

    ServerExchange::Request request;
    request.url = *health;
    request.timeoutSeconds = 30;
    const ServerExchange::Reply reply = ServerExchange::perform(request);
    if (reply.failed)
        return QStringLiteral("Could not reach the server: ") + reply.errorText;
    if (reply.status != 200 || !QString::fromUtf8(reply.body).contains(QStringLiteral("\"ok\"")))
        return notAServerText;
    return QStringLiteral("Connected: the server answered and is ready for separations.");
}

void test(const QString& address, const QString& token, QObject* context,
          std::function<void(const QString&)> done)
{
    QPointer<QObject> receiver(context);
    QThreadPool::globalInstance()->start([address, token, receiver, done = std::move(done)] {
        const QString text = testNow(address, token);
        // Checked on the main thread, where the receiver (a view) lives and dies.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [receiver, done, text] {
                if (receiver)
                    done(text);
            },
            Qt::QueuedConnection);
    });
}

} // namespace StemServer
