/*
 * Talks to the serverless job API: api sends an authorised JSON call to one of two endpoints and
 * returns the object in the reply, or throws. endpointURL and endpointId compose the base address,
 * and endpointFromRawValue turns a deployed address back into its endpoint. A 2xx status alone is
 * not enough, as the body must also parse as a JSON object.
 */
#include "cloud/StemCloud.h"

#include "cloud/StemRangeReader.h"
#include "separation/CloudFailure.h"

#include <QJsonDocument>

QString StemCloud::endpointId(Endpoint endpoint)
{
    // Deployment settings of the account that runs the GPU side; placeholders here.
    return endpoint == Endpoint::separation ? QStringLiteral("qmseparation") : QStringLiteral("qmdownloads");
}

QString StemCloud::endpointURL(Endpoint endpoint) const
{
    const QString origin = place.apiOrigin.isEmpty() ? deployedApiOrigin : place.apiOrigin;
    return origin + QStringLiteral("/v2/") + endpointId(endpoint);
}

// Compares the whole text with the deployed addresses. An origin set in `place` plays no part
// here, and even a trailing slash leads to no value.
std::optional<StemCloud::Endpoint> StemCloud::endpointFromRawValue(const QString& text)
{
    for (const Endpoint endpoint : {Endpoint::separation, Endpoint::downloads}) {
        if (text == deployedApiOrigin + QStringLiteral("/v2/") + endpointId(endpoint))
            return endpoint;
    }
    return std::nullopt;
}

QJsonObject StemCloud::api(const QString& path, const std::optional<QJsonObject>& body, Endpoint endpoint,
                           std::stop_token stop) const
{
    const QUrl url(endpointURL(endpoint) + path, QUrl::StrictMode);
    // The API key goes into a header below, so an address that is not https is refused first.
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        throw CloudSession::urlError(CloudSession::UrlError::badURL);
    QNetworkRequest request(url);
    request.setTransferTimeout(60'000);
    request.setRawHeader("Authorization", "Bearer " + credentials().apiKey.toUtf8());
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        payload = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    const CloudSession::Reply reply =
        session().send(request, body ? QByteArrayLiteral("POST") : QByteArrayLiteral("GET"), payload,
                       body.has_value(), stop);
    // Status 0 means no HTTP response and is left to check(), which has its own message for it.
    // Other statuses outside 2xx become a StemReadError that carries the number.
    if (reply.status != 0 && (reply.status < 200 || reply.status > 299))
        throw StemReadError::http(reply.status);
    check(reply, QStringLiteral("RunPod"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    if (error.error != QJsonParseError::NoError)
        throw AppError(error.errorString(), QStringLiteral("JSON"), int(error.error));
    if (!document.isObject())
        throw CloudFailure(QStringLiteral("Invalid RunPod response."));
    return document.object();
}
