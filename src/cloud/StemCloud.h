#pragma once

#include "cloud/CloudCredentials.h"
#include "cloud/CloudSession.h"
#include "cloud/StemAsset.h"
#include "cloud/UploadTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

// One progress report of a stem download, in the order the download makes them.
struct StemDownloadUpdate {
    enum class Kind { phase, startingOffset, saved };
    Kind kind = Kind::phase;
    QString text;      // phase: the text to show for this stem
    int64_t count = 0; // startingOffset: bytes already in the part file; saved: bytes on disk

    static StemDownloadUpdate phase(QString text) { return {Kind::phase, std::move(text), 0}; }
    static StemDownloadUpdate startingOffset(int64_t bytes) { return {Kind::startingOffset, {}, bytes}; }
    static StemDownloadUpdate saved(int64_t bytes) { return {Kind::saved, {}, bytes}; }
    bool operator==(const StemDownloadUpdate&) const = default;
};

// The client of RunPod's S3-compatible object store and serverless API: the user's
// credentials, the storage deployment it talks to, the request signer and the one
// operation through which uploads talk to the store.
//
// The cloud road is switched off in the program (the separation model never makes a
// client); its tests are its callers. A client is immutable after construction and
// may be used from any thread and by many requests at once.
class StemCloud
{
public:
    // Where the store lives: the S3 API's host name (with ":port" where needed) for
    // the data centre of the network volume, and the volume's id, used as the bucket.
    struct Deployment {
        Deployment(QString host, QString volume, QString apiOrigin = {})
            : host(std::move(host)), volume(std::move(volume)), apiOrigin(std::move(apiOrigin))
        {
        }
        QString host;
        QString volume;
        // The serverless API's origin ("https://host"), under which its endpoints lie
        // at "/v2/<id>"; empty for the deployed one.
        QString apiOrigin;
    };
    // Deployment settings of the RunPod account that runs the GPU side. These are
    // placeholders: a deployment puts its own values here.
    static inline const QString deployedHost = QStringLiteral("storage.quillmarsh.example");
    static inline const QString deployedVolume = QStringLiteral("qmvolume00");
    static inline const QString deployedApiOrigin = QStringLiteral("https://serverless.quillmarsh.example");

    // The two serverless endpoints: the separation worker and the download worker,
    // each with its id (deployment settings, placeholders here).
    enum class Endpoint { separation, downloads };
    static QString endpointId(Endpoint endpoint);
    // The endpoint's base address: the API origin + "/v2/" + its id.
    QString endpointURL(Endpoint endpoint) const;
    // The endpoint whose base address (under the deployed origin) is exactly `text`.
    static std::optional<Endpoint> endpointFromRawValue(const QString& text);

    static inline const QString region = QStringLiteral("US-NC-1");
    // The stems of a cloud stem set, in order.
    static inline const QStringList names = {QStringLiteral("vocals"), QStringLiteral("bass"),
                                             QStringLiteral("drums"), QStringLiteral("other")};

    explicit StemCloud(CloudCredentials credentials, Deployment deployment = {deployedHost, deployedVolume});

    const CloudCredentials& credentials() const { return keys; }
    const QString& host() const { return place.host; }
    const QString& volume() const { return place.volume; }
    const CloudSession& session() const { return http; }

    // ---- signing ----

    // Two lower-case hexadecimal digits per byte, no separators.
    static QString hex(const QByteArray& bytes);
    // The 32-byte HMAC-SHA256 of the UTF-8 bytes of `message` under `key`.
    static QByteArray hmac(const QByteArray& key, const QString& message);

    using Query = QMap<QString, QString>;

    // A signed request, ready to send.
    struct SignedRequest {
        QString url; // empty when the token or file name could not go into an address
        QString method;
        QList<std::pair<QString, QString>> headers; // Host, x-amz-date, x-amz-content-sha256, Authorization
        std::chrono::seconds timeout{60};
        QString header(const QString& name) const;
    };

    // AWS Signature Version 4 of a path-style request for the object "gorvane/<token>/<file>"
    // (or the bucket itself with `bucketOnly`), signing only Host, x-amz-content-sha256
    // and x-amz-date. `payloadHash` is 64 lower-case hexadecimal digits. Reads the clock
    // on every call, so each attempt is signed afresh. A token that is not letters and
    // digits, or a file name that is not a plain name, gives a request without address.
    SignedRequest signedRequest(const QString& method, const QString& token, const QString& file,
                                const QString& payloadHash, const Query& query = {},
                                bool bucketOnly = false) const;
    // The same at a given time (UTC).
    SignedRequest signedRequestAt(const QDateTime& now, const QString& method, const QString& token,
                                  const QString& file, const QString& payloadHash, const Query& query = {},
                                  bool bucketOnly = false) const;

    // The canonical query: each pair percent-encoded as "key=value", the pair texts
    // sorted as whole texts, joined with "&".
    static QString canonicalQuery(const Query& query);
    // Whether a token may go into an object key: letters and digits only.
    static bool isValidToken(const QString& token);

    // Throws CloudFailure unless `reply` is an HTTP answer from 200 to 299: "<label>
    // failed (HTTP <status>). Check Cloud Settings and your RunPod balance." for another
    // status, "<label>: no HTTP response." when there was none (status 0).
    static void check(const CloudSession::Reply& reply, const QString& label);

    // ---- storage requests ----

    // The label that names a storage request in its error texts.
    static QString operationLabel(const QString& method, const Query& query, bool bucketOnly);

    // One storage request for "input.audio" of `token` (or the bucket), tried up to
    // `attempts` times (at least 1) while it fails in a way retryableUpload() accepts,
    // waiting attempt × 1 s between tries. `body`, when given (even empty), is sent
    // from the caller's memory. Returns the reply of a 2xx answer; throws the last
    // UploadHTTPError, AppError::cancelled() when `stop` is requested (also during a
    // transfer or a wait; no further attempt starts), or the bad-address error.
    // Blocks; background threads only.
    UploadReply storageRequest(const QString& method, const QString& token, const Query& query,
                               const std::optional<QByteArray>& body, int attempts, bool bucketOnly = false,
                               std::stop_token stop = {}) const;

    // Whether another attempt may help after `error`.
    static bool retryableUpload(const std::exception& error);

    // The store's error code in an S3 error document: the text of the root's first
    // child element "Code", kept only when it matches ^[A-Za-z0-9._-]{1,64}$; empty
    // otherwise, and for a body that is not XML. External entities are never loaded.
    static QString storageErrorCode(const QByteArray& body);

    // The wait between attempts. Tests replace it to see the waits without spending
    // them; it must return early when `stop` is requested.
    using Pause = std::function<void(std::chrono::seconds, std::stop_token)>;
    void setPause(Pause pause) { pauseBetweenAttempts = std::move(pause); }

    // ---- song upload ----

    static constexpr int64_t partSize = 2'097'152;      // bytes per part of a multipart upload
    static constexpr int64_t largestSong = 167'772'160; // 160 MiB, at most 80 parts
    static constexpr int partsInFlight = 3;

    // One entry of a parts listing: its size in bytes and its ETag exactly as stored
    // (quotes included).
    struct StoredPart {
        int64_t size = 0;
        QString tag;
    };

    // Receives the progress of an upload. Always called on the main thread; the upload
    // waits for it to return before going on. When the upload itself runs on the main
    // thread the call is direct, so nothing waits for itself.
    using UploadProgress = std::function<void(const UploadUpdate&)>;

    // Stores `song` as "input.audio" of `token`: up to 2 MiB in one request, larger
    // songs as a multipart upload of 2 MiB parts, three in flight. Whatever a lost reply
    // hides is asked of the store before a step counts as failed, and a multipart upload
    // that fails after it was opened is aborted in the background. Throws CloudFailure,
    // UploadHTTPError, AppError::cancelled() when `stop` is requested.
    // Blocks; a background thread (or the main thread of a test).
    void upload(const QByteArray& song, const QString& token, const UploadProgress& progress,
                std::stop_token stop = {}) const;
    // The same for the file at `path`, mapped into memory; a read failure is thrown as
    // an AppError with the file system's text.
    void uploadFile(const QString& path, const QString& token, const UploadProgress& progress,
                    std::stop_token stop = {}) const;

    // Opens a multipart upload and returns its id, finding it again by listing the
    // open uploads when the reply was lost.
    QString startUpload(const QString& token, std::stop_token stop = {}) const;
    // Whether the stored "input.audio" of `token` has exactly `size` bytes (false when
    // there is none).
    bool verifyUpload(const QString& token, int64_t size, std::stop_token stop = {}) const;
    // The parts the store holds for the upload `uploadID`, by part number.
    QMap<int64_t, StoredPart> storedParts(const QString& token, const QString& uploadID,
                                          std::stop_token stop = {}) const;
    // Completes the upload with the parts' tags in part order, confirming the size.
    void finishUpload(const QString& token, const QString& uploadID, const QStringList& tags, int64_t size,
                      std::stop_token stop = {}) const;
    // The completion document for `tags` (parts numbered from 1).
    static QByteArray completionDocument(const QStringList& tags);

    // ---- storage round trip ----

    static constexpr int64_t roundTripBytes = 4'194'377; // 4 MiB + 73 bytes: three parts

    // The self-test of the credentials and the volume: uploads random bytes under a
    // fresh token of its own as a song would go, reads them back, compares every byte
    // and removes the object. Progress as for upload(), then readingBack and cleaning.
    // Returns nothing when all went well, or the text of the removal's error when only
    // the removal failed. Throws the upload's or read-back's error, CloudFailure "Test
    // data did not match after upload.", or "Could not prepare the upload test."; after
    // a failed upload or read-back the object is removed in the background.
    // Blocks; a background thread (or the main thread of a test).
    std::optional<QString> testUpload(const UploadProgress& progress, std::stop_token stop = {}) const;

    // ---- stem manifest ----

    // The manifest "stem-assets.json" of job `token`, read by StemAsset::read(); absent
    // when the store answers 404 (the GPU side has not written it yet). Asked once
    // through the session: its errors, CloudFailure "Stem details failed (HTTP …)…"
    // for another status, and the manifest's own errors are thrown.
    // Blocks; background threads only.
    std::optional<QMap<QString, StemAsset>> savedAssets(const QString& token,
                                                        std::stop_token stop = {}) const;

    // A signed request as the session sends it.
    static QNetworkRequest networkRequest(const SignedRequest& request);

    // ---- serverless API ----

    // One JSON call of the serverless API at `endpoint`: a POST of `body` when given,
    // else a GET, with the API key as bearer token, 60 s time-out. Throws
    // StemReadError::http for a status outside 200...299, CloudFailure "RunPod: no HTTP
    // response." or "Invalid RunPod response." (a reply that is not a JSON object), the
    // JSON reader's error as an AppError, and the session's errors.
    // Blocks; background threads only.
    QJsonObject api(const QString& path, const std::optional<QJsonObject>& body,
                    Endpoint endpoint = Endpoint::separation, std::stop_token stop = {}) const;

    // ---- stem downloads ----

    // Delivery hosts a mirror address may name (deployment settings): the object-store
    // host of the mirror bucket and the content network in front of it.
    static inline const QStringList deliveryHostSuffixes = {QStringLiteral(".r2.cloudflarestorage.com"),
                                                            QStringLiteral(".cloudfront.net")};
    // `text` as an address when it is "https", names no port, user or password, and its
    // host (in lower case) ends with one of the delivery suffixes; absent otherwise.
    static std::optional<QUrl> deliveryURL(const QString& text);
    // SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
    static QString hash(const QByteArray& bytes);
    // Deletes the stored object `file` of job `token` once; never fails and reports
    // nothing. Blocks; background threads only.
    void remove(const QString& file, const QString& token) const;

    // ---- receiving a stem ----

    using DownloadUpdate = std::function<void(const StemDownloadUpdate&)>;

    // Brings the stem `name` of job `token` to `target` and returns (bytes, file to
    // play). An "mp3" asset goes through StemFile: fetched into the part file
    // "." + name + "-" + SHA-256 + ".partial.mp3" beside the target over the routes
    // "Mirror" (only with `mirror`, used as given), "Storage" and "Download service"
    // in turn, verified against the asset's size and SHA-256, and returned with the
    // asset's size and the target or its decoded playback copy. Anything else goes
    // through download() and returns (size received, target). `update` is called on
    // this thread, and on the size poll's or the single download's thread while a
    // transfer runs, never twice at once. Throws CloudFailure "The stem name is not
    // valid." for a name that is not a plain word of letters, digits, "_" and "-"
    // (nothing is touched then), "The GPU did not supply the MP3 checksum.", the
    // StemFile's errors (which collect each route's) and download()'s; a stop request
    // ends the MP3 road with AppError::cancelled().
    // Blocks; background threads only.
    std::pair<int64_t, QString> receiveFile(const QString& name, const QString& token, const QString& target,
                                            std::optional<int64_t> expected,
                                            const std::optional<StemAsset>& asset,
                                            const std::optional<QUrl>& mirror, const DownloadUpdate& update,
                                            std::stop_token stop = {}) const;

    // The routes of the MP3 road, in order.
    static QStringList downloadRoutes(bool withMirror);

    // How often the storage and mirror routes report the part file's size (350 ms).
    static constexpr std::chrono::milliseconds sizePollInterval{350};

    // Whether the program's audio reader reads `path`: at least one channel, a sample
    // rate above 0, at least one frame, and a first read of up to 1,024 frames that
    // gives some. Never throws.
    static bool canPlay(const QString& path);
    // Decodes the first audio stream of `source` to a 32-bit float WAV at `wav` with
    // the bundled ffmpeg. Throws CloudFailure "The bundled audio decoder is missing."
    // or "The local decoder could not read the MP3.", and a launch failure unchanged.
    static void decodeMP3(const QString& source, const QString& wav);

    // ---- single stem download ----

    // Brings the stem `name` ("vocals") of job `token` to the file `target` in one
    // signed GET: the stored "<name>.<wav|wv>" (wav without an asset) goes into a
    // ".transfer-<UUID>.<extension>" file beside the target (created new, 0600), is
    // checked for its size (the asset's, else `expected`, else the announced length), a
    // wv file also for its SHA-256 and then decoded to a 32-bit float WAV, checked as
    // audio, and moved to the target, which it never replaces. Nothing else is left
    // behind. `report` receives the count of bytes received whenever it changed, sampled
    // every 500 ms on the download's own thread; a count that does not move for 60 s
    // ends the download. The caller cannot cancel it: the stall watch ends it. Returns the
    // size received. Throws CloudFailure with the text for the user, StemStorageError
    // for a missing object, and system errors (the final move included) unchanged.
    // Blocks; background threads only.
    int64_t download(const QString& name, const QString& token, const QString& target,
                     std::optional<int64_t> expected, const std::optional<StemAsset>& asset,
                     const std::function<void(int64_t)>& report) const;

    // How long a download may go without a new byte (60 s); tests shorten it.
    void setStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }
    // The clock of the session's time-outs (see CloudSession::setClock).
    void setClock(CloudSession::Clock clock) { http.setClock(std::move(clock)); }

    // ---- stem files ----

    // StemFile::isValidStem(path, expected), except that a "wv" asset skips the size
    // match and instead needs a stereo 44,100 Hz 32-bit float file of exactly the
    // asset's frame count. Reads only the file's header; never throws, reports
    // nothing, changes nothing.
    // Any thread; blocks on the file system.
    static bool isValidStem(const QString& path, std::optional<int64_t> expected = std::nullopt,
                            const std::optional<StemAsset>& asset = std::nullopt);

private:
    // Waits between attempts through the replaceable pause; throws the cancellation
    // error when `stop` is requested.
    void pause(std::chrono::seconds wait, std::stop_token stop) const;
    void uploadWhole(const QByteArray& song, const QString& token, const UploadProgress& progress,
                     std::stop_token stop) const;
    void uploadParts(const QByteArray& song, const QString& token, const UploadProgress& progress,
                     std::stop_token stop) const;
    // One part's upload: its size and the tag the store gave it.
    StoredPart uploadPart(const QByteArray& song, const QString& token, const QString& uploadID,
                          int64_t number, std::stop_token stop) const;
    // Sends a DELETE (the abort of an upload when `query` names one) on a thread of its
    // own that nobody waits for, and ignores its outcome.
    void deleteInBackground(const QString& token, const Query& query) const;

    std::pair<int64_t, QString> downloadMP3(const QString& name, const QString& token, const QString& target,
                                            const StemAsset& asset, const std::optional<QUrl>& mirror,
                                            const DownloadUpdate& update, std::stop_token stop) const;
    void fetchRoute(const QString& route, const QString& name, const QString& token, const QString& sha256,
                    int64_t expected, const QString& part, const std::optional<QUrl>& mirror,
                    const DownloadUpdate& update, std::stop_token stop) const;
    // Runs the bundled ffmpeg to turn the first audio stream of `source` into a 32-bit
    // float WAV at `wav`; whether it succeeded. Throws CloudFailure "The bundled audio
    // decoder is missing." and a launch failure unchanged.
    static bool decodeToFloatWav(const QString& source, const QString& wav);
    void downloadFromAPI(const QString& name, const QString& token, const QString& checksum, int64_t expected,
                         const QString& part, const std::function<void(int64_t)>& saved,
                         std::stop_token stop) const;

    CloudCredentials keys;
    Deployment place;
    CloudSession http;
    Pause pauseBetweenAttempts;
    std::chrono::milliseconds stallLimit{60'000};
};
