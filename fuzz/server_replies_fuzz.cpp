// Replies of the GPU server as the job reads them: the failure text of any status
// (its "detail" or its leading text), the accepted job's id and the poll address
// made from it, and the JSON look-ups of the cloud replies. The first two bytes
// choose the status, the rest is the body.
#include "FuzzInput.h"

#include "separation/CloudFailure.h"
#include "separation/CloudTools.h"
#include "separation/ServerExchange.h"
#include "separation/StemServer.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 500;
    const QByteArray body = fuzzinput::bytes(data + 2, size - 2);

    (void)StemServer::detail(status, body);
    // The poll and the health check look for a marker in the text.
    (void)QString::fromUtf8(body).contains(QStringLiteral("\"starting\""));

    try {
        const QJsonObject reply =
            CloudTools::json(body, QStringLiteral("The server sent an unexpected reply"));
        if (const std::optional<QString> job = CloudTools::string(reply, {QStringLiteral("job")})) {
            const std::optional<QUrl> poll = ServerExchange::endpoint(
                QStringLiteral("https://127.0.0.1:9"),
                QStringLiteral("/jobs/") + QString::fromLatin1(QUrl::toPercentEncoding(*job)));
            if (!poll || poll->path(QUrl::FullyEncoded).count(QLatin1Char('/')) != 2)
                std::abort(); // the id must stay one path segment, whatever it holds
        }
        for (const QStringList& path : {QStringList{QStringLiteral("status")},
                                        QStringList{QStringLiteral("output"), QStringLiteral("stems")},
                                        QStringList{QStringLiteral("detail")}}) {
            (void)CloudTools::value(reply, path);
            (void)CloudTools::number(reply, path);
            (void)CloudTools::flag(reply, path);
        }
    } catch (const CloudFailure&) {
        // Not an object: the failure carries the reply's start.
    }
    return 0;
}
