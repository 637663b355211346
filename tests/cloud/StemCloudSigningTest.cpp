/*
 * Pins down how StemCloud builds and signs storage requests, and the texts shown for operations,
 * errors and progress. Signing runs at a fixed time through signedRequestAt, so the same input
 * gives the same signature, and a Python script using botocore signs the same requests for
 * comparison. Further tests fix the exact URL, the headers, the canonical query and the names that
 * are refused, so that a mismatch with botocore can be traced to one step. The rest are tables of
 * input and expected text, and no test here starts a transfer.
 */
#include "LoopbackServers.h"

#include "cloud/StemCloud.h"
#include "platform/Sha256.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace
{

// The access key appears again in the literal Credential text of the path-style test, so the two
// must change together. The secret key reaches the Python script along with each request, because
// both sides must sign with the same one.
const CloudCredentials keys{QStringLiteral("api"), QStringLiteral("AKIDEXAMPLE"),
                            QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")};

// The appended Z makes Qt read the text as UTC. Without it the time would count as local, and the
// signed date would depend on the time zone of the machine running the test.
QDateTime at(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text) + QLatin1Char('Z'), Qt::ISODate);
}

TEST(StemCloudSigning, MatchesBotocoreByteForByte)
{
    // One request to sign. The body is signed through its SHA-256 digest, and bucketOnly asks for
    // an address that ends at the volume, without token or file name.
    struct Case {
        const char* name;
        QString host;
        QString method;
        QString token;
        QString file;
        QByteArray body;
        StemCloud::Query query;
        bool bucketOnly;
        const char* time;
    };
    const QString host = QStringLiteral("storage.test.example");
    const QString hostWithPort = QStringLiteral("127.0.0.1:8443");
    // The cases vary what enters the signature: host with and without a port, method, upper-case
    // token, empty and filled body, and query. The times include the last second of a year and a
    // leap day, since the date is part of what is signed.
    const Case cases[] = {
        {"empty body", host, "GET", "job42", "input.audio", {}, {}, false, "2025-03-01T08:15:00"},
        {"body",
         hostWithPort,
         "PUT",
         "Job42",
         "input.audio",
         "some song bytes",
         {},
         false,
         "2025-12-31T23:59:59"},
        {"query with an empty value",
         host,
         "POST",
         "abc",
         "input.audio",
         {},
         {{"uploads", ""}},
         false,
         "2024-02-29T00:00:01"},
        {"part upload",
         host,
         "PUT",
         "abc",
         "input.audio",
         QByteArray(3000, 'p'),
         {{"uploadId", "2~Xyz-._abc"}, {"partNumber", "3"}},
         false,
         "2025-06-01T12:00:00"},
        {"keys needing encoding",
         hostWithPort,
         "GET",
         "abc",
         "input.audio",
         {},
         {{"prefix", "gorvane/abc/"}, {"uploads", ""}, {"list type", "a+b=c&d ü"}},
         true,
         "2025-06-01T12:00:00"},
        {"stem file", host, "HEAD", "x9", "stem-assets.json", {}, {}, false, "2025-01-02T03:04:05"},
        {"delete",
         host,
         "DELETE",
         "x9",
         "input.audio",
         {},
         {{"uploadId", "id"}},
         false,
         "2025-01-02T03:04:05"},
    };
    // Both lists grow in step with the cases, so one index refers to the same request in requests,
    // ours, theirs and cases.
    QJsonArray requests;
    QStringList ours;
    for (const Case& c : cases) {
        const StemCloud cloud(keys, {c.host, QStringLiteral("vol1234567")});
        const StemCloud::SignedRequest request = cloud.signedRequestAt(
            at(c.time), c.method, c.token, c.file, Sha256::hex(c.body), c.query, c.bucketOnly);
        // A refused token or file name shows as an empty URL. Stopping here keeps a refusal from
        // turning up later as a puzzling signature mismatch.
        ASSERT_FALSE(request.url.isEmpty()) << c.name;
        ours.append(request.header(QStringLiteral("Authorization")));
        // The script gets the time from our own x-amz-date header, so both sides sign the same
        // instant. The body travels as JSON text, so a new case needs a body that is valid UTF-8
        // or it would change on the way.
        requests.append(QJsonObject{{"method", c.method},
                                    {"url", request.url},
                                    {"body", QString::fromUtf8(c.body)},
                                    {"accessKey", keys.accessKey},
                                    {"secretKey", keys.secretKey},
                                    {"region", StemCloud::region},
                                    {"time", request.header(QStringLiteral("x-amz-date"))}});
    }
    // All requests go to Python in a single run, after the loop, so the interpreter starts once
    // and not once per case.
    const QByteArray output = cloudtest::runPython(QStringLiteral(QM_CLOUD_TEST_DIR "/botocore_sigv4.py"), {},
                                                   QJsonDocument(requests).toJson());
    ASSERT_FALSE(output.isEmpty()) << "python3-botocore did not answer";
    const QJsonArray theirs = QJsonDocument::fromJson(output).array();
    // This must stop the test on a mismatch, because the loop below uses the size of theirs to
    // index ours and cases.
    ASSERT_EQ(theirs.size(), std::ssize(cases));
    for (int i = 0; i < theirs.size(); ++i)
        EXPECT_EQ(ours[i], theirs[i].toString()) << cases[i].name;
}

// Uses literal expected values, so it covers the address and headers without Python.
TEST(StemCloudSigning, BuildsThePathStyleAddressAndTheThreeSignedHeaders)
{
    const StemCloud cloud(keys, {QStringLiteral("s3.test.example"), QStringLiteral("vol1234567")});
    const QString emptyHash = Sha256::hex({});
    const StemCloud::SignedRequest open = cloud.signedRequestAt(at("2025-03-01T08:15:00"), "POST", "tok1",
                                                                "input.audio", emptyHash, {{"uploads", ""}});
    // The path is volume, the prefix gorvane, token and file name, in that order. A query key with
    // an empty value keeps its equals sign, as in "uploads=".
    EXPECT_EQ(open.url, "https://s3.test.example/vol1234567/gorvane/tok1/input.audio?uploads=");
    EXPECT_EQ(open.method, "POST");
    EXPECT_EQ(open.timeout, std::chrono::seconds(60));
    EXPECT_EQ(open.header("Host"), "s3.test.example");
    EXPECT_EQ(open.header("x-amz-date"), "20250301T081500Z");
    // This is the SHA-256 digest of zero bytes, matching the empty body passed in as emptyHash.
    EXPECT_EQ(open.header("x-amz-content-sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The scope date 20250301 is the day part of x-amz-date. The signed header names stand in
    // alphabetical order, which Signature Version 4 requires.
    EXPECT_TRUE(open.header("Authorization")
                    .startsWith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20250301/US-NC-1/s3/aws4_request, "
                                "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
    // An HMAC-SHA256 result has 32 bytes, which makes 64 hex digits. Its value is left to the
    // botocore comparison.
    EXPECT_EQ(open.header("Authorization").section("Signature=", 1).size(), 64);

    // With bucketOnly set, the token and file name passed here do not show up in the URL. The
    // query is given as uploads, prefix and comes out as prefix, uploads, so the URL carries the
    // sorted form.
    const StemCloud::SignedRequest bucket =
        cloud.signedRequestAt(at("2025-03-01T08:15:00"), "GET", "tok1", "input.audio", emptyHash,
                              {{"uploads", ""}, {"prefix", "gorvane/tok1/"}}, true);
    EXPECT_EQ(bucket.url, "https://s3.test.example/vol1234567?prefix=gorvane%2Ftok1%2F&uploads=");
}

TEST(StemCloudSigning, SortsTheQueryByWholePairTextAndEncodesEveryByteOutsideTheUnreservedSet)
{
    struct Case {
        StemCloud::Query query;
        const char* canonical;
    };
    // In the "k" case the slash becomes %2F, the space %20 and the plus %2B, while ~ _ . and -
    // stay as they are. A space must not become a plus, as form encoding would have it. The letter
    // ü is encoded as its two UTF-8 bytes, C3 and BC.
    const Case cases[] = {
        {{}, ""},
        {{{"uploads", ""}}, "uploads="},
        {{{"uploadId", "abc"}, {"partNumber", "3"}}, "partNumber=3&uploadId=abc"},
        // '-' sorts before '=', so a longer key can come first.
        {{{"a", "1"}, {"a-b", "2"}}, "a-b=2&a=1"},
        {{{"k", "a/b c+d~e_f.g-h"}}, "k=a%2Fb%20c%2Bd~e_f.g-h"},
        {{{"k", "ü"}}, "k=%C3%BC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StemCloud::canonicalQuery(c.query), c.canonical);
}

// Token and file name become parts of the signed path, so a slash, dot segment, question mark or
// percent sign in them could point the request at another object. Refusal is reported through an
// empty URL, not an exception.
TEST(StemCloudSigning, RefusesTokensAndFileNamesThatCouldChangeThePath)
{
    const StemCloud cloud(keys, {QStringLiteral("s3.test.example"), QStringLiteral("vol1234567")});
    const QString hash = Sha256::hex({});
    // A line break at the end is refused too (a pattern's end anchor alone would let it through).
    for (const char* token : {"", "../x", "a/b", "a b", "a%2F", "tok?x=1", "tok#", "ü", "tok\n"})
        EXPECT_TRUE(cloud.signedRequest("GET", token, "input.audio", hash).url.isEmpty()) << token;
    // A dot inside a name is fine, as in "stem-assets.json", but a leading dot is refused, which
    // covers "..", "../input.audio" and ".hidden".
    for (const char* file : {"", "..", "../input.audio", "a/b.wav", ".hidden", "a b.wav", "input.audio\n"})
        EXPECT_TRUE(cloud.signedRequest("GET", "tok", file, hash).url.isEmpty()) << file;
    EXPECT_FALSE(cloud.signedRequest("GET", "Tok9", "stem-assets.json", hash).url.isEmpty());
    // An empty token and file name pass here because a bucket-only address does not contain them.
    EXPECT_FALSE(cloud.signedRequest("GET", "", "", hash, {{"uploads", ""}}, true).url.isEmpty());
}

TEST(StemCloudSigning, LabelsNameEachOperation)
{
    struct Case {
        const char* method;
        StemCloud::Query query;
        bool bucketOnly;
        const char* label;
    };
    // The method alone does not decide the label. A POST with uploadId finishes an upload while
    // one with uploads starts it, and a PUT with a partNumber puts that number into the text.
    const Case cases[] = {
        {"POST", {{"uploadId", "x"}}, false, "Assembling parts"},
        {"POST", {{"uploads", ""}}, false, "Opening upload"},
        {"PUT", {{"partNumber", "3"}, {"uploadId", "x"}}, false, "Uploading part 3"},
        {"PUT", {}, false, "Uploading file"},
        {"GET", {{"uploads", ""}}, true, "Finding upload session"},
        {"GET", {{"uploadId", "x"}}, false, "Checking stored parts"},
        {"GET", {}, false, "Reading test file"},
        {"HEAD", {}, false, "Checking stored size"},
        {"DELETE", {{"uploadId", "x"}}, false, "Removing upload data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StemCloud::operationLabel(c.method, c.query, c.bucketOnly), c.label);
}

TEST(StemCloudSigning, TakesTheStoresErrorCodeOnlyWhenWellFormed)
{
    // One character over the longest accepted code. The table also holds a code of exactly 64
    // characters, which is accepted, so the limit is tested from both sides.
    const QByteArray longCode(65, 'A');
    struct Case {
        QByteArray body;
        const char* code;
    };
    // The code must be a direct child of Error, and the first one wins: NoSuchKey is taken and
    // Other ignored. Text with a space or line break, a code that is cut off, and an entity
    // reference all give an empty string, so such text does not reach an error message.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>m</Message></Error>", "SlowDown"},
        {"<Error><Message>x</Message><Code>NoSuchKey</Code><Code>Other</Code></Error>", "NoSuchKey"},
        {"<Error xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Code>a.b_c-9</Code></Error>", "a.b_c-9"},
        {"<Error><Code>" + QByteArray(64, 'A') + "</Code></Error>",
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"<Error><Code>" + longCode + "</Code></Error>", ""},
        {"<Error><Code>Slow Down</Code></Error>", ""},
        {"<Error><Code>SlowDown\n</Code></Error>", ""},
        {"<Error><Code></Code></Error>", ""},
        {"<Error><Inner><Code>Nested</Code></Inner></Error>", ""},
        {"<Error><Code>Cut", ""},
        {"Service Unavailable", ""},
        {"", ""},
        {"<!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><Error><Code>&x;</Code></Error>", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StemCloud::storageErrorCode(c.body), c.code) << c.body.constData();
}

TEST(UploadTypes, ErrorAndProgressTexts)
{
    // An empty storage code leaves just the HTTP status in the brackets, and a filled one follows
    // it after a comma.
    EXPECT_EQ(UploadHTTPError::status(403, "Checking stored size", "").message(),
              "Checking stored size failed (HTTP 403).");
    EXPECT_EQ(UploadHTTPError::status(503, "Assembling parts", "SlowDown").message(),
              "Assembling parts failed (HTTP 503, SlowDown).");
    EXPECT_EQ(UploadHTTPError::transport(28, "Uploading part 2").message(),
              "Uploading part 2 failed. Timeout was reached.");
    struct Case {
        UploadUpdate update;
        const char* text;
    };
    // With zero bytes confirmed, the text names the total being sent and says that it is waiting.
    // From the first confirmed byte count on it gives both numbers, so 2,097,152 of 5,500,000
    // reads "2.1 MB of 5.5 MB".
    const Case cases[] = {
        {UploadUpdate::accepted(0, 0), "Sending Zero KB. Waiting for the first confirmation…"},
        {UploadUpdate::accepted(0, 160'000'000), "Sending 160 MB. Waiting for the first confirmation…"},
        {UploadUpdate::accepted(2'097'152, 5'500'000), "Storage confirmed 2.1 MB of 5.5 MB."},
        {UploadUpdate::of(UploadUpdate::Kind::opening), "Opening a storage connection…"},
        {UploadUpdate::of(UploadUpdate::Kind::assembling),
         "All parts arrived. Verifying the assembled file…"},
        {UploadUpdate::of(UploadUpdate::Kind::readingBack),
         "Reading the test file back and comparing every byte…"},
        {UploadUpdate::of(UploadUpdate::Kind::cleaning), "Test data matched. Removing the test file…"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.update.text(), QString::fromUtf8(c.text));
}

TEST(UploadTypes, ByteCountsAreDecimalFileSizes)
{
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // Units step by 1000, not 1024. KB values have no decimals, so 1499 gives 1 KB and 1500 gives
    // 2 KB; MB has at most one decimal and GB two. Rounding can lift a value into the next unit:
    // 999,999 would round to 1000 KB and is shown as 1 MB, and 999,960,000 becomes 1 GB.
    const Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"},
        {1'000'000, "1 MB"},
        {1'250'000, "1.3 MB"},
        {2'097'152, "2.1 MB"},
        {999'960'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {2'000'000'000, "2 GB"},
        {5'000'000'000'000, "5 TB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(byteCountText(c.bytes), c.text) << c.bytes;
}

} // namespace
