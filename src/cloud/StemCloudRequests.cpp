/*
 * Sends signed storage requests and turns each outcome into a reply or a typed error.
 * storageRequest signs, sends through the C transport, copies the reply out and repeats failures
 * that retryableUpload accepts, with pause between tries. operationLabel and storageErrorCode
 * supply the wording and the store's code for those errors. savedAssets takes another path:
 * networkRequest converts the signed request for the Qt session, which fetches the stem details. A
 * requested stop ends storageRequest and pause with a cancelled error.
 */
#include "cloud/StemCloud.h"

#include "cloud/StorageXml.h"
#include "cloud/UploadTransport.h"
#include "platform/Sha256.h"
#include "separation/CloudFailure.h"

#include <QRegularExpression>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

// Sleeps, returning early when `stop` is requested.
void pauseUnlessStopped(std::chrono::seconds wait, std::stop_token stop)
{
    std::mutex lock;
    std::condition_variable_any wake;
    // The mutex guards nothing shared; the wait merely needs a lock to hold. The predicate stays
    // false, so a spurious wake-up goes back to waiting, and either the stop or the elapsed time
    // ends the call.
    std::unique_lock guard(lock);
    wake.wait_for(guard, stop, wait, [] { return false; });
}

// Has a plain C shape so that GVStorageSend can call it. `context` must point to a std::stop_token
// that outlives the send.
int stopRequested(void* context)
{
    return static_cast<const std::stop_token*>(context)->stop_requested() ? 1 : 0;
}

} // namespace

// Tells steps that share a method apart by their query keys: a POST with uploadId assembles, one
// without it opens. Whatever is not POST, PUT, GET or HEAD gets the removal label.
QString StemCloud::operationLabel(const QString& method, const Query& query, bool bucketOnly)
{
    if (method == QLatin1String("POST"))
        return query.contains(QStringLiteral("uploadId")) ? QStringLiteral("Assembling parts")
                                                          : QStringLiteral("Opening upload");
    if (method == QLatin1String("PUT"))
        return query.contains(QStringLiteral("partNumber"))
                   ? QStringLiteral("Uploading part ") + query.value(QStringLiteral("partNumber"))
                   : QStringLiteral("Uploading file");
    if (method == QLatin1String("GET")) {
        if (bucketOnly)
            return QStringLiteral("Finding upload session");
        return query.contains(QStringLiteral("uploadId")) ? QStringLiteral("Checking stored parts")
                                                          : QStringLiteral("Reading test file");
    }
    if (method == QLatin1String("HEAD"))
        return QStringLiteral("Checking stored size");
    return QStringLiteral("Removing upload data");
}

QString StemCloud::storageErrorCode(const QByteArray& body)
{
    const std::optional<StorageXml> root = StorageXml::tryParse(body);
    const StorageXml* code = root ? root->child(QStringLiteral("Code")) : nullptr;
    // The code becomes part of an error, so just 1 to 64 characters from a narrow set pass. A body
    // that is not XML, has no Code, or has a code with a space in it yields an empty string.
    static const QRegularExpression wellFormed(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]{1,64}")));
    return code && wellFormed.match(code->text).hasMatch() ? code->text : QString();
}

bool StemCloud::retryableUpload(const std::exception& error)
{
    if (const auto* upload = dynamic_cast<const UploadHTTPError*>(&error)) {
        if (upload->kind() == UploadHTTPError::Kind::transport) {
            // libcurl result codes, for instance 28 for a timeout. A code outside the list, such
            // as 60 for a failed certificate check, is final.
            static constexpr int32_t codes[] = {6, 7, 16, 18, 28, 52, 55, 56, 92};
            return std::find(std::begin(codes), std::end(codes), upload->curlCode()) != std::end(codes);
        }
        // Statuses that may pass with time, such as 429 and 503. A 403 or 404 is not listed, so it
        // fails at once.
        static constexpr int statuses[] = {408, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524};
        return std::find(std::begin(statuses), std::end(statuses), upload->httpStatus()) !=
               std::end(statuses);
    }
    if (const auto* app = dynamic_cast<const AppError*>(&error))
        return CloudSession::isPassingFailure(*app);
    return false;
}

UploadReply StemCloud::storageRequest(const QString& method, const QString& token, const Query& query,
                                      const std::optional<QByteArray>& body, int attempts, bool bucketOnly,
                                      std::stop_token stop) const
{
    // A missing body hashes as empty bytes, so there is a payload hash to sign either way. It is
    // taken once because the body stays the same across attempts.
    const QString payloadHash = Sha256::hex(body.value_or(QByteArray()));
    const QString label = operationLabel(method, query, bucketOnly);
    const QByteArray methodText = method.toUtf8();
    QByteArray contentType;
    if (body)
        contentType = method == QLatin1String("POST") && !body->isEmpty()
                          ? QByteArray("Content-Type: application/xml")
                          : QByteArray("Content-Type: application/octet-stream");

    for (int attempt = 1;; ++attempt) {
        if (stop.stop_requested())
            throw AppError::cancelled();
        // Signed anew for each attempt: the signature contains the time, and one made before
        // several long tries could be too old for the store.
        const SignedRequest request =
            signedRequest(method, token, QStringLiteral("input.audio"), payloadHash, query, bucketOnly);
        const QString authorization = request.header(QStringLiteral("Authorization"));
        const QString stamp = request.header(QStringLiteral("x-amz-date"));
        // signedRequestAt signals a refused token or file name by an empty address, so this has to
        // be tested before anything is sent.
        if (request.url.isEmpty() || authorization.isEmpty() || stamp.isEmpty())
            throw CloudSession::urlError(CloudSession::UrlError::badURL);

        // These arrays own the text behind the constData() pointers below and must live until
        // GVStorageSend returns.
        const QByteArray url = request.url.toUtf8();
        const QByteArray authorizationLine = "Authorization: " + authorization.toUtf8();
        const QByteArray dateLine = "x-amz-date: " + stamp.toUtf8();
        const QByteArray hashLine = "x-amz-content-sha256: " + payloadHash.toUtf8();
        GVStorageReply reply;
        // A separate flag tells an empty body from none: the empty POST of startUpload passes
        // length 0 and flag 1, while a HEAD passes null, 0 and 0.
        const int code = GVStorageSend(methodText.constData(), url.constData(), authorizationLine.constData(),
                                       dateLine.constData(), hashLine.constData(), contentType.constData(),
                                       body ? body->constData() : nullptr, body ? uint64_t(body->size()) : 0,
                                       body ? 1 : 0, stopRequested, &stop, &reply);
        // The reply is copied out and released before anything can throw.
        const int64_t status = reply.status;
        const int64_t length = reply.contentLength;
        const QString etag = QString::fromUtf8(reply.etag);
        const QByteArray received =
            reply.body ? QByteArray(reinterpret_cast<const char*>(reply.body), qsizetype(reply.length))
                       : QByteArray();
        GVStorageFree(&reply);

        // A stop wins over the outcome, even over a 2xx reply, so the caller sees a cancellation
        // and not the error of an interrupted send.
        if (stop.stop_requested())
            throw AppError::cancelled();
        try {
            if (code != 0)
                throw UploadHTTPError::transport(code, label);
            if (status < 200 || status > 299)
                throw UploadHTTPError::status(int(status), label, storageErrorCode(received));
            return UploadReply{received, length, etag};
        } catch (const UploadHTTPError& error) {
            // With `attempts` 3, failed tries 1 and 2 are followed by waits of 1 and 2 seconds,
            // and the third failure leaves the loop. With `attempts` 1 the first failure is final.
            if (attempt >= attempts || !retryableUpload(error))
                throw;
        }
        pause(std::chrono::seconds(attempt), stop);
    }
}

// The check at the end turns a wait that was cut short into a cancelled error, whether the
// replaced pause or the built-in one ran.
void StemCloud::pause(std::chrono::seconds wait, std::stop_token stop) const
{
    if (pauseBetweenAttempts)
        pauseBetweenAttempts(wait, stop);
    else
        pauseUnlessStopped(wait, stop);
    if (stop.stop_requested())
        throw AppError::cancelled();
}

QNetworkRequest StemCloud::networkRequest(const SignedRequest& request)
{
    QNetworkRequest network(QUrl(request.url, QUrl::StrictMode));
    // The session writes Host from the address itself, exactly as it was signed.
    for (const auto& [name, value] : request.headers) {
        if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) != 0)
            network.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    network.setTransferTimeout(int(std::chrono::milliseconds(request.timeout).count()));
    return network;
}

// Gives no value when the store answers 404, so the caller can tell details that are not there
// from a failed request, which throws.
std::optional<QMap<QString, StemAsset>> StemCloud::savedAssets(const QString& token,
                                                               std::stop_token stop) const
{
    // A GET carries no payload, so the hash of empty bytes is what gets signed.
    const SignedRequest request =
        signedRequest(QStringLiteral("GET"), token, QStringLiteral("stem-assets.json"), Sha256::hex({}));
    if (request.url.isEmpty())
        throw CloudSession::urlError(CloudSession::UrlError::badURL);
    const CloudSession::Reply reply = session().send(networkRequest(request), "GET", {}, false, stop);
    if (reply.status == 404)
        return std::nullopt;
    check(reply, QStringLiteral("Stem details"));
    return StemAsset::read(reply.body);
}
