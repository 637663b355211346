/*
 * Checks how StemCloud signs, sends, retries and cancels storage requests, and how CloudSession
 * reports redirects and failed connections. The scripted tests queue replies with server.plan,
 * make the call, then read server.requests() to see what arrived and how often. Replies are used
 * up in request order, so a plan has to follow the order of the calls. Waits between attempts go
 * through setPause, which these tests replace so that waits are counted and no time is spent. The
 * last group runs real object operations, a resumed download and a refused key against s3rver.
 */
#include "S3rverTest.h"

#include "cloud/StemCloud.h"
#include "cloud/UploadTransport.h"
#include "platform/Sha256.h"
#include "separation/CloudFailure.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using cloudtest::ScriptedServer;
using cloudtest::TestAuthority;

namespace
{

// Becomes the first path segment of each request, as in "/vol1234567/gorvane/tok/input.audio".
const QString volume = QStringLiteral("vol1234567");
// The x-amz-content-sha256 value expected wherever a request carries no bytes; the signed download
// below uses it too.
const QString emptyHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// Gives an empty string for a header that is absent as well as for one that is empty; hasHeader
// tells the two apart.
QString header(const QJsonObject& request, const char* name)
{
    return request.value("headers").toObject().value(QLatin1String(name)).toString();
}

bool hasHeader(const QJsonObject& request, const char* name)
{
    return request.value("headers").toObject().contains(QLatin1String(name));
}

QJsonObject answer(int status, const QString& body = {})
{
    return QJsonObject{{"status", status}, {"body", body}};
}

// The client takes the storage code from the Code element: "SlowDown" with status 503 ends up in
// the message as "(HTTP 503, SlowDown)".
QString errorDocument(const char* code)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%1</Code></Error>")
        .arg(code);
}

// Sends one upload that the store must refuse with `text`; returns how many waits
// between attempts it took (a refusal that is not retried takes none).
int refusedUpload(StemCloud& cloud, const char* text)
{
    int pauses = 0;
    // The lambda refers to the local counter, so the client passed in must not reach another wait
    // after this function has returned.
    cloud.setPause([&](std::chrono::seconds, std::stop_token) { ++pauses; });
    try {
        // Three attempts are allowed, so a refusal that was wrongly retried would show up as a
        // pause.
        cloud.storageRequest("PUT", "job2", {}, QByteArray("x"), 3);
        ADD_FAILURE() << "accepted";
    } catch (const UploadHTTPError& error) {
        EXPECT_EQ(error.message(), text);
        EXPECT_FALSE(StemCloud::retryableUpload(error));
    }
    return pauses;
}

// A client of the scripted store over TLS, which records the waits between attempts
// instead of spending them.
class StorageRequest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(authority.ok());
        ASSERT_TRUE(server.ok());
        cloud.setPause([this](std::chrono::seconds wait, std::stop_token) {
            std::lock_guard guard(lock);
            waits.push_back(int(wait.count()));
        });
    }
    std::vector<int> recordedWaits()
    {
        std::lock_guard guard(lock);
        return waits;
    }

    // Members are built in this order and each needs the one before: the server takes the
    // authority, the client takes the server's address.
    TestAuthority authority;
    // Every request must carry the signature botocore computes from what arrived.
    ScriptedServer server{&authority, "AK", "SK"};
    StemCloud cloud{CloudCredentials{"api", "AK", "SK"}, {server.hostAndPort(), volume}};
    // Guards waits, which the pause callback fills and recordedWaits() copies.
    std::mutex lock;
    std::vector<int> waits;
};

TEST_F(StorageRequest, FormsEachRequestAsTheStoreExpects)
{
    // One reply for each of the six calls below. The fifth describes a 777-byte body, from which
    // HEAD must report the length and return no content.
    server.plan({answer(200, "<InitiateMultipartUploadResult/>"), answer(200), answer(200), answer(200),
                 QJsonObject{{"status", 200}, {"pattern", QJsonArray{0, 777}}}, answer(204)});
    const QByteArray part(3000, 'p');
    const QByteArray complete = "<CompleteMultipartUpload/>";
    // An empty array is a body of zero bytes and still gets a content type; std::nullopt means no
    // body and no content type. Both are signed with the hash of empty content.
    const UploadReply opened = cloud.storageRequest("POST", "tok", {{"uploads", ""}}, QByteArray(), 1);
    cloud.storageRequest("PUT", "tok", {{"uploadId", "u1"}, {"partNumber", "3"}}, part, 1);
    cloud.storageRequest("POST", "tok", {{"uploadId", "u1"}}, complete, 1);
    cloud.storageRequest("GET", "tok", {}, std::nullopt, 1);
    const UploadReply head = cloud.storageRequest("HEAD", "tok", {}, std::nullopt, 1);
    cloud.storageRequest("DELETE", "tok", {{"uploadId", "u1"}}, std::nullopt, 1);
    EXPECT_EQ(opened.body, "<InitiateMultipartUploadResult/>");
    EXPECT_EQ(head.length, 777);
    EXPECT_TRUE(head.body.isEmpty());

    const QList<QJsonObject> seen = server.requests();
    ASSERT_EQ(seen.size(), 6);
    // A parameter without a value keeps its "=" sign.
    EXPECT_EQ(seen[0]["path"].toString(), "/vol1234567/gorvane/tok/input.audio?uploads=");
    EXPECT_EQ(header(seen[0], "content-type"), "application/octet-stream");
    EXPECT_EQ(header(seen[0], "x-amz-content-sha256"), emptyHash);
    EXPECT_EQ(seen[0]["bodyLength"].toInt(), 0);
    // The call names uploadId first, yet the query arrives sorted by name, the order that
    // signature version 4 uses for its canonical form.
    EXPECT_EQ(seen[1]["path"].toString(), "/vol1234567/gorvane/tok/input.audio?partNumber=3&uploadId=u1");
    EXPECT_EQ(header(seen[1], "x-amz-content-sha256"), Sha256::hex(part));
    // The header holds what the client declared, bodySha256 what the server worked out from the
    // received bytes; both must agree with the part.
    EXPECT_EQ(seen[1]["bodySha256"].toString(), Sha256::hex(part));
    EXPECT_EQ(header(seen[1], "content-type"), "application/octet-stream");
    // A POST that carries a document is sent as XML, unlike the empty POST that opens an upload.
    EXPECT_EQ(header(seen[2], "content-type"), "application/xml");
    for (int i : {3, 4, 5}) {
        SCOPED_TRACE(seen[i]["method"].toString().toStdString());
        EXPECT_FALSE(hasHeader(seen[i], "content-type"));
        EXPECT_EQ(seen[i]["bodyLength"].toInt(), 0);
        EXPECT_EQ(header(seen[i], "x-amz-content-sha256"), emptyHash);
    }
    for (const QJsonObject& request : seen) {
        EXPECT_EQ(header(request, "host"), server.hostAndPort());
        EXPECT_TRUE(header(request, "authorization").startsWith("AWS4-HMAC-SHA256 Credential=AK/"));
        // The form is YYYYMMDDTHHMMSSZ: 8 digits, "T", 6 digits and "Z" make 16 characters.
        EXPECT_EQ(header(request, "x-amz-date").size(), 16);
    }
}

TEST_F(StorageRequest, RetriesOnlyTheListedFailuresWithGrowingWaits)
{
    // attempts is the limit given to the call, while waits holds the expected pauses in seconds.
    // The number of requests follows from waits, so it is not listed.
    struct Case {
        const char* name;
        QJsonArray plan;
        int attempts;
        std::optional<QString> failure; // the error text, or success
        std::vector<int> waits;
    };
    const QJsonObject slowDown = answer(503, errorDocument("SlowDown"));
    // With three attempts and three slow-downs the client waits 1 s, then 2 s, and reports the
    // third failure without a further wait. The 403 and 404 rows end at once although two attempts
    // are left. The bad gateway page holds no error document, so there the status alone has to
    // decide.
    const Case cases[] = {
        {"three slow-downs",
         {slowDown, slowDown, slowDown},
         3,
         QStringLiteral("Assembling parts failed (HTTP 503, SlowDown)."),
         {1, 2}},
        {"recovers on the third attempt", {slowDown, answer(500), answer(200)}, 3, std::nullopt, {1, 2}},
        {"a dropped connection", {QJsonObject{{"action", "drop"}}, answer(200)}, 3, std::nullopt, {1}},
        {"refused signature",
         {answer(403, errorDocument("SignatureDoesNotMatch"))},
         3,
         QStringLiteral("Assembling parts failed (HTTP 403, SignatureDoesNotMatch)."),
         {}},
        {"missing upload",
         {answer(404, errorDocument("NoSuchUpload"))},
         3,
         QStringLiteral("Assembling parts failed (HTTP 404, NoSuchUpload)."),
         {}},
        {"one attempt only",
         {slowDown},
         1,
         QStringLiteral("Assembling parts failed (HTTP 503, SlowDown)."),
         {}},
        {"a bad gateway page", {answer(502, "<html>Bad gateway"), answer(200)}, 2, std::nullopt, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        server.plan(c.plan);
        // The server keeps its record across the cases, so only the growth of the list belongs to
        // this one.
        const qsizetype before = server.requests().size();
        try {
            cloud.storageRequest("POST", "tok", {{"uploadId", "u"}}, QByteArray("<x/>"), c.attempts);
            EXPECT_FALSE(c.failure) << "succeeded";
        } catch (const UploadHTTPError& error) {
            // The placeholder makes an unexpected error fail in a case that should have succeeded,
            // and prints its text.
            EXPECT_EQ(error.message(), c.failure.value_or("(success)"));
        }
        EXPECT_EQ(recordedWaits(), c.waits);
        // Every attempt after the first follows one wait: waits {1, 2} mean 3 requests.
        EXPECT_EQ(server.requests().size() - before, qsizetype(c.waits.size() + 1));
    }
}

TEST_F(StorageRequest, CancellingEndsTheRequestAndStartsNoOtherAttempt)
{
    // During a transfer: the store stalls after the headers.
    server.plan(
        {QJsonObject{{"status", 200}, {"pattern", QJsonArray{0, 100}}, {"action", "stall"}, {"seconds", 20}},
         answer(200)});
    std::stop_source stop;
    std::jthread canceller([&] {
        // Waiting until the server has recorded the request places the stop inside the transfer,
        // not ahead of it.
        while (server.requests().isEmpty())
            QThread::msleep(10);
        stop.request_stop();
    });
    try {
        cloud.storageRequest("GET", "tok", {}, std::nullopt, 3, false, stop.get_token());
        FAIL() << "not cancelled";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.isCancellation()) << error.message().toStdString();
    }
    canceller.join();
    // The second planned reply stays unused: cancelling must not lead to a retry.
    EXPECT_EQ(server.requests().size(), 1);

    // During the wait between attempts.
    std::stop_source second;
    // The pause itself requests the stop, so it falls after the first failure and before the
    // second attempt without relying on timing.
    cloud.setPause([&](std::chrono::seconds, std::stop_token) { second.request_stop(); });
    server.plan({answer(503), answer(200)});
    EXPECT_THROW(
        {
            try {
                cloud.storageRequest("GET", "tok", {}, std::nullopt, 3, false, second.get_token());
            } catch (const AppError& error) {
                EXPECT_TRUE(error.isCancellation());
                // Thrown on so that EXPECT_THROW sees it; a call that returned normally would
                // otherwise pass unnoticed.
                throw;
            }
        },
        AppError);
    // One request from the first half and one from here.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(StorageRequest, AWrongSecretIsRefusedAndNotRetried)
{
    // The key is the one the server knows, so only the signature differs from what the server
    // computes.
    StemCloud wrong(CloudCredentials{"api", "AK", "not the secret"}, {server.hostAndPort(), volume});
    EXPECT_EQ(refusedUpload(wrong, "Uploading file failed (HTTP 403, SignatureDoesNotMatch)."), 0);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(StorageRequest, ATokenThatCannotFormAnAddressIsRefusedBeforeAnyTraffic)
{
    try {
        // The token is a path segment, and ".." in it would point the address at another place.
        // The empty request list below shows that the check comes before sending.
        cloud.storageRequest("GET", "../other", {}, std::nullopt, 3);
        FAIL() << "not refused";
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), CloudSession::urlErrorDomain);
        EXPECT_EQ(error.code(), int(CloudSession::UrlError::badURL));
        // The same token would fail the same way again, so a retry has no use.
        EXPECT_FALSE(StemCloud::retryableUpload(error));
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST(StorageRetryRule, AcceptsNetworkFailuresTimeOutsAndTheListedStatusesOnly)
{
    for (int code : {6, 7, 16, 18, 28, 52, 55, 56, 92})
        EXPECT_TRUE(StemCloud::retryableUpload(UploadHTTPError::transport(code, "x"))) << code;
    for (int code : {23, 35, 42, 60, 1})
        EXPECT_FALSE(StemCloud::retryableUpload(UploadHTTPError::transport(code, "x"))) << code;
    // The rule is a list, not a range: 500 and 502 to 504 are retried, while 501 and 505 beside
    // them are not.
    for (int status : {408, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524})
        EXPECT_TRUE(StemCloud::retryableUpload(UploadHTTPError::status(status, "x", ""))) << status;
    for (int status : {301, 400, 401, 403, 404, 409, 501, 505})
        EXPECT_FALSE(StemCloud::retryableUpload(UploadHTTPError::status(status, "x", ""))) << status;
    using U = CloudSession::UrlError;
    for (U code : {U::timedOut, U::networkConnectionLost, U::notConnectedToInternet, U::cannotConnectToHost,
                   U::cannotFindHost, U::dnsLookupFailed})
        EXPECT_TRUE(StemCloud::retryableUpload(CloudSession::urlError(code))) << int(code);
    for (U code : {U::badURL, U::secureConnectionFailed, U::unknown})
        EXPECT_FALSE(StemCloud::retryableUpload(CloudSession::urlError(code))) << int(code);
    // Were a cancellation retryable, a stop request would start another attempt.
    EXPECT_FALSE(StemCloud::retryableUpload(AppError::cancelled()));
    EXPECT_FALSE(StemCloud::retryableUpload(CloudFailure("x")));
    // An exception of a type the rule does not know counts as final.
    EXPECT_FALSE(StemCloud::retryableUpload(std::runtime_error("x")));
}

TEST(CloudSessionTest, NeverFollowsARedirectAndReportsAMissingAnswerAsAnAddressError)
{
    TestAuthority authority;
    ASSERT_TRUE(authority.ok());
    CloudSession::setAuthorityFile(authority.authorityFile());
    ScriptedServer server(&authority);
    ASSERT_TRUE(server.ok());
    // The second reply doubles as a trap: a session that followed the redirect would fetch it
    // during the first call and report 200 instead of 301.
    server.plan(
        {QJsonObject{{"status", 301}, {"headers", QJsonObject{{"Location", server.url("/elsewhere")}}}},
         answer(200, "{\"ok\":true}")});
    const CloudSession session;
    CloudSession::Reply moved;
    CloudSession::Reply ok;
    // The session is meant for background threads; it runs one there as its callers do.
    std::thread([&] {
        moved = session.send(QNetworkRequest(QUrl(server.url("/v2/run"))), "GET", {}, false);
        ok = session.send(QNetworkRequest(QUrl(server.url("/v2/run"))), "POST", "{}", true);
    }).join();
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "{\"ok\":true}");
    ASSERT_EQ(server.requests().size(), 2);
    // The second request has to be the POST, not a visit to "/elsewhere".
    EXPECT_EQ(server.requests()[1]["path"].toString(), "/v2/run");
    try {
        // A redirect is an answer but not a success, so check() turns it into a failure with its
        // status.
        StemCloud::check(moved, "Starting the job");
        FAIL();
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.message(),
                  "Starting the job failed (HTTP 301). Check Cloud Settings and your RunPod balance.");
    }
    EXPECT_NO_THROW(StemCloud::check(ok, "Starting the job"));
    try {
        // A default Reply stands for no answer at all, and the message then has no status to
        // quote.
        StemCloud::check(CloudSession::Reply{}, "Starting the job");
        FAIL();
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.message(), "Starting the job: no HTTP response.");
    }

    // Nobody listens on a port just given up.
    QTcpServer probe;
    // Port 0 lets the system choose a free port. Its number has to be read before close(), after
    // which serverPort() returns 0.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QString closed = QStringLiteral("https://127.0.0.1:%1/").arg(probe.serverPort());
    probe.close();
    try {
        session.send(QNetworkRequest(QUrl(closed)), "GET", {}, false);
        FAIL();
    } catch (const AppError& error) {
        EXPECT_EQ(error.domain(), CloudSession::urlErrorDomain);
        EXPECT_EQ(error.code(), int(CloudSession::UrlError::cannotConnectToHost));
    }
    // The authority file is static state of CloudSession, so it is cleared for the tests that
    // follow.
    CloudSession::setAuthorityFile({});
}

// ---- against s3rver ----

class StorageOnS3rver : public cloudtest::S3rverTest
{
};

// The i / 251 term shifts the pattern so that it does not simply repeat every 256 bytes: byte 0 is
// 0, byte 256 is 1. Data written at a wrong offset therefore shows up in the comparison.
QByteArray song(int size)
{
    QByteArray bytes(size, 0);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

TEST_F(StorageOnS3rver, StoresReadsMeasuresAndRemovesAnObject)
{
    const QByteArray bytes = song(5000);
    cloud.storageRequest("PUT", "job1", {}, bytes, 1);
    EXPECT_EQ(cloud.storageRequest("GET", "job1", {}, std::nullopt, 1).body, bytes);
    EXPECT_EQ(cloud.storageRequest("HEAD", "job1", {}, std::nullopt, 1).length, 5000);

    // A ranged read resumes a 1,000-byte part file through the signed download road.
    QTemporaryDir dir;
    const QString part = dir.filePath("input.part");
    {
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.left(1000));
    }
    // URL, date and authorization come from one signing and must be sent together, since the
    // signature covers the date and the content hash.
    const StemCloud::SignedRequest request = cloud.signedRequest("GET", "job1", "input.audio", emptyHash);
    // The values are kept in named arrays because the C function receives bare pointers, which
    // must stay valid during the call.
    const QByteArray url = request.url.toUtf8();
    const QByteArray authorization = "Authorization: " + request.header("Authorization").toUtf8();
    const QByteArray date = "x-amz-date: " + request.header("x-amz-date").toUtf8();
    const QByteArray hash = "x-amz-content-sha256: " + emptyHash.toUtf8();
    int64_t status = 0;
    EXPECT_EQ(GVDownloadActiveMP3(url.constData(), authorization.constData(), date.constData(),
                                  hash.constData(), QFile::encodeName(part).constData(), 5000, nullptr,
                                  nullptr, &status),
              0);
    // 206 means partial content: the store sent only bytes 1000 to 4999, and the first 1,000 were
    // kept.
    EXPECT_EQ(status, 206);
    QFile file(part);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);

    cloud.storageRequest("DELETE", "job1", {}, std::nullopt, 1);
    try {
        // Three attempts are allowed, but a missing object is a final answer and its 404 is
        // reported directly.
        cloud.storageRequest("GET", "job1", {}, std::nullopt, 3);
        FAIL() << "the object is still there";
    } catch (const UploadHTTPError& error) {
        EXPECT_EQ(error.httpStatus(), 404);
        EXPECT_EQ(error.storageCode(), "NoSuchKey");
        EXPECT_EQ(error.message(), "Reading test file failed (HTTP 404, NoSuchKey).");
    }
}

TEST_F(StorageOnS3rver, AnUnknownAccessKeyIsRefusedAndNotRetried)
{
    // The secret is the store's own and only the key is unknown, so the store reports
    // InvalidAccessKeyId and not a signature mismatch.
    StemCloud wrong(CloudCredentials{"api", "SOMEONEELSE", cloudtest::S3rver::secretKey},
                    {store.hostAndPort(), volume});
    EXPECT_EQ(refusedUpload(wrong, "Uploading file failed (HTTP 403, InvalidAccessKeyId)."), 0);
}

} // namespace
