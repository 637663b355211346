#include "support/WebEngineTestEnvironment.h"

#include <QByteArray>

namespace fixtures
{

void prepareWebEngine(const QStringList& mappedHosts, quint16 loopbackPort)
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    QStringList rules;
    for (const QString& host : mappedHosts)
        rules << QStringLiteral("MAP %1 127.0.0.1:%2").arg(host).arg(loopbackPort);
    rules << QStringLiteral("MAP * ~NOTFOUND");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // The mapped hosts answer with a throwaway certificate, which only these test
    // processes are told to accept.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            ("--disable-gpu --no-proxy-server --ignore-certificate-errors --host-resolver-rules=\"" +
             rules.join(QStringLiteral(", ")) + "\"")
                .toUtf8());
}

} // namespace fixtures
