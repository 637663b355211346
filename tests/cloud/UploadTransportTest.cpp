/*
 * Drives the C transport functions against a scripted loopback server, first as plain sends whose
 * reply is kept in memory, then as downloads that fill and resume a part file. A test plans the
 * answers in the order the requests will come, makes the calls, and compares the returned code,
 * the HTTP status, the bytes and the recorded requests. The code and the status are separate
 * results: a 404 that arrives whole still has code 0. File contents depend on their position, so a
 * resume at the wrong offset shows up as wrong bytes.
 */
#include "LoopbackServers.h"

#include "cloud/UploadTransport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using cloudtest::ScriptedServer;

namespace
{

// The bytes the scripted server sends for a pattern: byte i of the file is i % 251.
QByteArray pattern(int from, int count)
{
    // `from` is the offset in the whole file: pattern(1000, 4000) starts with 1000 % 251 = 247. As
    // 251 divides no power of two, data shifted by a block of 4,096 bytes would differ too.
    QByteArray bytes(count, 0);
    for (int i = 0; i < count; ++i)
        bytes[i] = char((from + i) % 251);
    return bytes;
}

QJsonObject answer(int status, const QJsonObject& extra = {})
{
    QJsonObject object = extra;
    // Inserted last, so the argument replaces a "status" that `extra` might hold.
    object.insert(QStringLiteral("status"), status);
    return object;
}

QString header(const QJsonObject& request, const char* name)
{
    // Names are looked up in lower case, whatever case was sent. A missing header gives an empty
    // string.
    return request.value("headers").toObject().value(QLatin1String(name)).toString();
}

QJsonArray span(int from, int count)
{
    return QJsonArray{from, count};
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so compare against contents that are not empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Owns the reply of one request and frees it at the end of its scope. A copy would hold the same
// body pointer and free it again, so it is passed by reference. body() returns its own copy of the
// bytes.
struct Sent {
    int code;
    GVStorageReply reply;
    ~Sent() { GVStorageFree(&reply); }
    QByteArray body() const
    {
        return QByteArray(reinterpret_cast<const char*>(reply.body), qsizetype(reply.length));
    }
};

void send(Sent& sent, const char* method, const QString& url, const QByteArray* body = nullptr,
          const char* header1 = nullptr, const char* header2 = nullptr, GVCancelFunction cancel = nullptr,
          void* context = nullptr)
{
    const QByteArray address = url.toUtf8();
    // A null `body` clears the body flag, while a pointer to an empty array sets it with length 0.
    // That is the difference between a GET without a body and a POST with an empty one.
    sent.code = GVStorageSend(method, address.constData(), header1, header2, nullptr, "",
                              body ? body->data() : nullptr, body ? uint64_t(body->size()) : 0, body ? 1 : 0,
                              cancel, context, &sent.reply);
}

class UploadTransport : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.ok()) << "the scripted server did not start"; }
    ScriptedServer server;
};

TEST_F(UploadTransport, SendsTheMethodHeadersAndBodyAsGivenAndReturnsAnyStatusAsSuccess)
{
    const QByteArray body = "song bytes";
    const QByteArray empty;
    // One answer per request, in order: 201 for the PUT, 200 for the POST, 404 for the GET and 503
    // for the DELETE.
    server.plan(
        {answer(201, {{"body", "stored"}}), answer(200), answer(404, {{"body", "<Error/>"}}), answer(503)});
    Sent put, post, get, head;
    send(put, "PUT", server.url("/bucket/key"), &body, "X-One: 1", "X-Two: 2");
    send(post, "POST", server.url("/bucket/key?uploads="), &empty);
    send(get, "GET", server.url("/missing"));
    send(head, "DELETE", server.url("/busy"), nullptr, "", nullptr);

    EXPECT_EQ(put.code, 0);
    EXPECT_EQ(put.reply.status, 201);
    EXPECT_EQ(put.body(), "stored");
    EXPECT_EQ(put.reply.contentLength, 6);
    EXPECT_EQ(get.code, 0);
    EXPECT_EQ(get.reply.status, 404);
    EXPECT_EQ(get.body(), "<Error/>");
    EXPECT_EQ(head.reply.status, 503);
    // An answer without a body leaves the pointer null instead of pointing at an empty buffer.
    EXPECT_EQ(head.reply.body, nullptr);

    const QList<QJsonObject> requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[0]["method"].toString(), "PUT");
    EXPECT_EQ(requests[0]["bodyLength"].toInt(), body.size());
    EXPECT_EQ(header(requests[0], "x-one"), "1");
    EXPECT_EQ(header(requests[0], "x-two"), "2");
    // An empty body still goes out, with the method asked for.
    EXPECT_EQ(requests[1]["method"].toString(), "POST");
    EXPECT_EQ(header(requests[1], "content-length"), "0");
    EXPECT_EQ(requests[2]["method"].toString(), "GET");
    // Without the body flag no length is announced, unlike the empty POST above, which states 0.
    EXPECT_FALSE(requests[2]["headers"].toObject().contains("content-length"));
    EXPECT_EQ(requests[3]["method"].toString(), "DELETE");
}

TEST_F(UploadTransport, WithoutTheBodyFlagNothingIsSentWhateverTheBodyPointerHolds)
{
    const QByteArray body = "ignored";
    Sent sent;
    const QByteArray url = server.url("/x").toUtf8();
    // Pointer and length offer seven bytes, but the flag after them is 0 and decides alone.
    sent.code = GVStorageSend("PUT", url.constData(), nullptr, nullptr, nullptr, nullptr, body.data(),
                              uint64_t(body.size()), 0, nullptr, nullptr, &sent.reply);
    EXPECT_EQ(sent.code, 0);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0]["bodyLength"].toInt(), 0);
}

TEST_F(UploadTransport, HeadReportsTheAnnouncedLengthOrMinusOneWithoutOne)
{
    server.plan({answer(200, {{"pattern", span(0, 1234)}}), answer(200, {{"omitLength", true}})});
    Sent announced, unknown;
    send(announced, "HEAD", server.url("/object"));
    send(unknown, "HEAD", server.url("/object"));
    EXPECT_EQ(announced.code, 0);
    // contentLength is what the server announced, length is what was received. A HEAD reply has no
    // body, so the two differ: 1234 and 0.
    EXPECT_EQ(announced.reply.contentLength, 1234);
    EXPECT_EQ(announced.reply.length, 0u);
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.reply.status, 200);
    // -1 keeps an unknown length apart from an announced length of 0.
    EXPECT_EQ(unknown.reply.contentLength, -1);
}

TEST_F(UploadTransport, KeepsABodyOfExactlyEightMebibytesAndRefusesOneByteMore)
{
    constexpr int limit = GVStorageBodyLimit;
    server.plan({answer(200, {{"pattern", span(0, limit)}}), answer(200, {{"pattern", span(0, limit + 1)}})});
    Sent exact, over;
    send(exact, "GET", server.url("/exact"));
    send(over, "GET", server.url("/over"));
    EXPECT_EQ(exact.code, 0);
    ASSERT_EQ(exact.reply.length, uint64_t(limit));
    EXPECT_EQ(exact.body(), pattern(0, limit));
    // 23 is libcurl's write error, which it returns when the write callback does not accept all
    // the bytes it was handed.
    EXPECT_EQ(over.code, 23);
    // What came before the refused chunk is kept as it arrived.
    EXPECT_LT(over.reply.length, uint64_t(limit + 1));
    EXPECT_EQ(over.body(), pattern(0, int(over.reply.length)));
}

TEST_F(UploadTransport, ARedirectIsReturnedAsItsOwnStatusAndNotFollowed)
{
    server.plan({answer(301, {{"headers", QJsonObject{{"Location", server.url("/elsewhere")}}}})});
    Sent sent;
    send(sent, "GET", server.url("/moved"));
    EXPECT_EQ(sent.code, 0);
    EXPECT_EQ(sent.reply.status, 301);
    // A single recorded request shows that the Location was not fetched.
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(UploadTransport, FreeingTwiceIsHarmlessAndClearsEveryField)
{
    server.plan({answer(200, {{"body", "abc"}})});
    // A bare reply instead of a Sent, whose destructor would add a further free to the two under
    // test.
    GVStorageReply reply;
    const QByteArray url = server.url("/x").toUtf8();
    ASSERT_EQ(GVStorageSend("GET", url.constData(), nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                            nullptr, nullptr, &reply),
              0);
    GVStorageFree(&reply);
    GVStorageFree(&reply);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.contentLength, 0);
    EXPECT_EQ(reply.body, nullptr);
    EXPECT_EQ(reply.length, 0u);
}

// Stops the transfer once the first reply bytes have arrived: the server stalls after them.
int stopOnceBodyArrived(void* context)
{
    // `context` is the reply that the running transfer is filling, so its length has to grow while
    // bytes arrive. A result other than 0 stops the transfer.
    return static_cast<GVStorageReply*>(context)->length > 0 ? 1 : 0;
}

TEST_F(UploadTransport, NetworkFailuresAndCancellationComeBackAsLibcurlCodes)
{
    // The first answer closes the connection without a word. The second sends 10 of its 100 bytes
    // and then hangs, so only the cancel callback ends it early.
    server.plan({answer(200, {{"action", "drop"}}),
                 answer(200, {{"pattern", span(0, 100)}, {"action", "stall"}, {"sendBefore", 10}})});
    Sent dropped, stalled;
    send(dropped, "GET", server.url("/drop"));
    // 52 is libcurl's code for a server that returned nothing. With no status line and no headers,
    // the status stays 0 and the length unknown.
    EXPECT_EQ(dropped.code, 52);
    EXPECT_EQ(dropped.reply.status, 0);
    EXPECT_EQ(dropped.reply.contentLength, -1);
    send(stalled, "GET", server.url("/stall"), nullptr, nullptr, nullptr, stopOnceBodyArrived,
         &stalled.reply);
    EXPECT_EQ(stalled.code, 42);
    // The status line came before the stall and is kept although the transfer was aborted.
    EXPECT_EQ(stalled.reply.status, 200);
    EXPECT_STREQ(GVStorageError(42), "Operation was aborted by an application callback");
}

TEST(UploadTransportTls, TrustsOnlyTheAuthorityItIsGiven)
{
    Sent untrusted, trusted;
    {
        auto authority = std::make_unique<cloudtest::TestAuthority>();
        ASSERT_TRUE(authority->ok());
        ScriptedServer server(authority.get());
        ASSERT_TRUE(server.ok());
        // The trusted request has to go first: clearing the CA file on the next line takes the
        // authority away for the second one, which then fails with libcurl's certificate
        // verification code, 60.
        send(trusted, "GET", server.url("/secure"));
        GVStorageSetCAFile(nullptr);
        send(untrusted, "GET", server.url("/secure"));
    }
    EXPECT_EQ(trusted.code, 0);
    EXPECT_EQ(trusted.reply.status, 200);
    EXPECT_EQ(untrusted.code, 60);
}

// ---- downloads into a part file ----

class PartDownload : public UploadTransport
{
protected:
    // Makes one attempt at fetching into `part` and returns the transport's code; the HTTP status
    // goes to `status`. The 1 passed before lowSpeedTime is the lowest speed allowed, in bytes per
    // second, and lowSpeedTime is how many seconds the transfer may stay below it.
    int download(int64_t expected, int64_t* status, GVCancelFunction cancel = nullptr,
                 void* context = nullptr, int64_t lowSpeedTime = 15)
    {
        const QByteArray url = server.url("/stem.mp3").toUtf8();
        const QByteArray file = QFile::encodeName(part);
        return GVDownloadMP3Attempt(url.constData(), "Authorization: Bearer x", nullptr, "", file.constData(),
                                    expected, 1, lowSpeedTime, cancel, context, status);
    }
    QString rangeAsked(int index = 0) const
    {
        // value() yields an empty object for an index out of range, so an empty result means
        // either no Range header or no such request.
        return server.requests().value(index)["headers"].toObject().value("range").toString();
    }
    QTemporaryDir dir;
    // Initialised from `dir`, which therefore has to be declared first. Tests may point it at
    // another file before calling download().
    QString part = dir.filePath(QStringLiteral("Vocals.mp3.part"));
};

TEST_F(PartDownload, RefusesExpectedSizesBelow45BytesWithoutTouchingAFile)
{
    // Starts at a value no answer has, so the 0 below shows that a refusal writes the status too.
    int64_t status = -5;
    EXPECT_EQ(download(44, &status), 43);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(QFileInfo::exists(part));
    server.plan({answer(200, {{"pattern", span(0, 45)}})});
    EXPECT_EQ(download(45, &status), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(fileBytes(part), pattern(0, 45));
    // The part file is created without read permission for group and others.
    EXPECT_EQ(QFileInfo(part).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST_F(PartDownload, ACompletePartIsReportedWithoutAnyRequest)
{
    writeFile(part, pattern(0, 5000));
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status), 0);
    // The 200 is reported without asking the server, because the part already has all 5,000 bytes.
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(PartDownload, ResumesFromThePartsEndWhenTheRangeContinuesItExactly)
{
    writeFile(part, pattern(0, 1000));
    // The range continues the part exactly: it starts at 1000, the part's size, its last byte is
    // 4999, counted from 0, and the total equals the expected 5,000.
    server.plan({answer(206, {{"pattern", span(1000, 4000)},
                              {"headers", QJsonObject{{"Content-Range", "bytes 1000-4999/5000"}}}})});
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status), 0);
    EXPECT_EQ(status, 206);
    EXPECT_EQ(rangeAsked(), "bytes=1000-");
    EXPECT_EQ(header(server.requests()[0], "authorization"), "Bearer x");
    EXPECT_EQ(fileBytes(part), pattern(0, 5000));
}

TEST_F(PartDownload, ARangeThatDoesNotContinueThePartLeavesItAsItWas)
{
    // Each range misses in one way: a total one byte too large, a start at 0 instead of 1000, an
    // unknown total, and an end one byte short.
    for (const char* range :
         {"bytes 1000-4999/5001", "bytes 0-4999/5000", "bytes 1000-4999/*", "bytes 1000-4998/5000"}) {
        SCOPED_TRACE(range);
        // Written afresh for each range, so that one round cannot hide or cause a failure in the
        // next.
        writeFile(part, pattern(0, 1000));
        server.plan({answer(
            206, {{"pattern", span(1000, 4000)}, {"headers", QJsonObject{{"Content-Range", range}}}})});
        int64_t status = 0;
        EXPECT_EQ(download(5000, &status), 23);
        EXPECT_EQ(status, 206);
        EXPECT_EQ(fileBytes(part), pattern(0, 1000));
    }
}

TEST_F(PartDownload, AWholeFileAnswerRewritesThePartFromTheStartButNeverPastTheExpectedSize)
{
    // The old part is all one byte value, so leftovers would stand out from the pattern. A 200
    // means the server ignored the range and sends from byte 0.
    writeFile(part, QByteArray(1000, char(120)));
    server.plan({answer(200, {{"pattern", span(0, 5000)}}), answer(200, {{"pattern", span(0, 6000)}})});
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status), 0);
    EXPECT_EQ(fileBytes(part), pattern(0, 5000));

    writeFile(part, QByteArray(1000, char(120)));
    EXPECT_EQ(download(5000, &status), 23);
    // How much of the 6,000 bytes is written before the refusal depends on how they arrive; only
    // the upper bound is fixed.
    EXPECT_LE(QFileInfo(part).size(), 5000);
}

TEST_F(PartDownload, APartLongerThanExpectedIsEmptiedAndFetchedWithoutARange)
{
    writeFile(part, QByteArray(6000, char(120)));
    server.plan({answer(200, {{"pattern", span(0, 5000)}})});
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status), 0);
    // 6,000 bytes cannot be the start of a 5,000-byte file, so there is nothing to resume from.
    EXPECT_EQ(rangeAsked(), "");
    EXPECT_EQ(fileBytes(part), pattern(0, 5000));
}

TEST_F(PartDownload, OtherStatusesAndShortAnswersLeaveTheJudgementToTheCaller)
{
    writeFile(part, pattern(0, 1000));
    server.plan({answer(404, {{"body", "<Error><Code>NoSuchKey</Code></Error>"}}),
                 answer(206, {{"pattern", span(1000, 3000)},
                              {"headers", QJsonObject{{"Content-Range", "bytes 1000-4999/5000"}}}})});
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status), 0);
    EXPECT_EQ(status, 404);
    // The body of an error answer must not end up in the part.
    EXPECT_EQ(fileBytes(part), pattern(0, 1000));
    // The answer ends 1,000 bytes early: partial, and what came is kept for the next attempt.
    EXPECT_EQ(download(5000, &status), 18);
    EXPECT_EQ(fileBytes(part), pattern(0, 4000));
}

TEST_F(PartDownload, RefusesLinksFoldersSharedFilesAndAPartAnotherDownloadHolds)
{
    const QString target = dir.filePath("target");
    writeFile(target, "abc");
    const QString link = dir.filePath("link.part");
    QFile::link(target, link);
    const QString folder = dir.filePath("folder.part");
    QDir(dir.path()).mkdir("folder.part");
    const QString linked = dir.filePath("linked.part");
    writeFile(linked, "abc");
    // A second hard link to the same file; a write through one name would change the other as
    // well.
    ASSERT_EQ(
        ::link(QFile::encodeName(linked).constData(), QFile::encodeName(dir.filePath("second")).constData()),
        0);
    for (const QString& path : {link, folder, linked}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(GVOpenMP3Part(QFile::encodeName(path).constData(), 5000), -1);
        part = path;
        int64_t status = 0;
        EXPECT_EQ(download(5000, &status), 23);
    }
    // Opening through the symbolic link must neither empty nor change the file behind it.
    EXPECT_EQ(fileBytes(target), "abc");

    part = dir.filePath("Bass.mp3.part");
    // While this descriptor is open the part counts as taken, and download() gives up with 23.
    // Closing it is enough for the last download to succeed.
    const int holder = GVOpenMP3Part(QFile::encodeName(part).constData(), 5000);
    ASSERT_GE(holder, 0);
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status), 23);
    ::close(holder);
    // All refusals so far came before any request was sent.
    EXPECT_TRUE(server.requests().isEmpty());
    server.plan({answer(200, {{"pattern", span(0, 5000)}})});
    EXPECT_EQ(download(5000, &status), 0);
}

// Stops the download once the part file holds the bytes sent before the stall.
int stopOnceStarted(void* context)
{
    // 1,000 bytes already in the part plus the 500 sent before the stall.
    return QFileInfo(*static_cast<QString*>(context)).size() >= 1500 ? 1 : 0;
}

TEST_F(PartDownload, CancellingOrStallingKeepsTheBytesWrittenSoFar)
{
    writeFile(part, pattern(0, 1000));
    const QJsonObject stall{{"pattern", span(1000, 4000)},
                            {"headers", QJsonObject{{"Content-Range", "bytes 1000-4999/5000"}}},
                            {"action", "stall"},
                            {"sendBefore", 500},
                            {"seconds", 10}};
    // The second attempt resumes at 1,500, so its answer covers the remaining 3,500 bytes, but it
    // sends none of them.
    QJsonObject silent = stall;
    silent["pattern"] = span(1500, 3500);
    silent["headers"] = QJsonObject{{"Content-Range", "bytes 1500-4999/5000"}};
    silent["sendBefore"] = 0;
    server.plan({answer(206, stall), answer(206, silent)});
    int64_t status = 0;
    EXPECT_EQ(download(5000, &status, stopOnceStarted, &part), 42);
    EXPECT_EQ(fileBytes(part), pattern(0, 1500));
    // Under 1 byte per second for a second: the speed limit ends the attempt.
    EXPECT_EQ(download(5000, &status, nullptr, nullptr, 1), 28);
    // The second request starts where the cancelled one stopped, so the 500 bytes it wrote were
    // not fetched again.
    EXPECT_EQ(rangeAsked(1), "bytes=1500-");
}

} // namespace
