/*
 * Runs whole song uploads against a local https object store and checks the stored bytes, the
 * progress updates, the requests the store logged and the waits between attempts. Fault rules make
 * the store lose replies or answer with errors, which drives the retry, listing and abort paths.
 * The fixture replaces the client's pause with a recorder, so retries cost no real time. Logged
 * requests, updates and waits add up over a test, so one that uploads twice clears them or filters
 * by token. The last two tests leave uploading aside and check the XML written for completion and
 * read from a parts listing.
 */
#include "LoopbackServers.h"

#include "cloud/StemCloud.h"
#include "separation/CloudFailure.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using cloudtest::FakeStore;
using cloudtest::ScriptedServer;
using cloudtest::TestAuthority;

namespace
{

const QString volume = QStringLiteral("vol1234567");
constexpr int64_t MiB = 1 << 20;

// Gives bytes that reveal misplaced parts. i * 131 alone repeats every 256 bytes; adding i / 4093
// shifts the pattern slowly, so byte 0 is 0 and byte 4096 is 1. Two 2 MiB parts therefore differ,
// first at offset 2557, where part 1 adds 0 and part 2 adds 513, which is 1 in the low byte.
QByteArray song(int64_t size)
{
    QByteArray bytes(qsizetype(size), 0);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

QJsonObject fault(const char* method, const char* kind, const QJsonObject& extra = {})
{
    // extra carries the rest of the rule, such as times or partNumber. Method and kind are
    // inserted afterwards, so they win over equal keys in it.
    QJsonObject rule = extra;
    rule.insert("method", method);
    rule.insert("fault", kind);
    return rule;
}

class SongUpload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // certificates or a store.
        ASSERT_TRUE(authority.ok());
        ASSERT_TRUE(store.ok());
        // Records the seconds asked for and returns at once. The lock lets the pause be called
        // from a thread other than the test's.
        cloud.setPause([this](std::chrono::seconds wait, std::stop_token) {
            std::lock_guard guard(lock);
            waits.push_back(int(wait.count()));
        });
    }

    void upload(const QByteArray& bytes, const QString& token = QStringLiteral("job1"),
                std::stop_token stop = {})
    {
        // updates needs no lock because progress is delivered on the main thread, where the
        // fixture's tests run.
        cloud.upload(
            bytes, token, [this](const UploadUpdate& update) { updates.push_back(update); }, stop);
    }

    QByteArray stored(const QString& token = QStringLiteral("job1"))
    {
        // Reads the song back through the client with a signed GET. That request is logged too, so
        // a later count of GET requests includes it unless the path part rules it out.
        return cloud.storageRequest("GET", token, {}, std::nullopt, 1).body;
    }

    int count(const char* method, const char* pathPart = "") const
    {
        int n = 0;
        // Counts over the store's whole life, retries included. pathPart is matched against the
        // path with its query, and the empty default matches every path.
        for (const QJsonObject& request : store.requests())
            n += request["method"].toString() == method && request["path"].toString().contains(pathPart);
        return n;
    }

    // The abort runs on its own; it is given a few seconds to arrive.
    bool abortArrives() const
    {
        // Any abort since the store started satisfies this, so it proves something only for the
        // first upload in a test that is expected to abort.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (count("DELETE", "uploadId=") > 0)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    std::vector<int> recordedWaits()
    {
        std::lock_guard guard(lock);
        return waits;
    }

    // The order of these members matters: the store needs the authority's files and the client
    // needs the store's port. Destruction runs the other way, so the store stops before the
    // certificates go.
    TestAuthority authority;
    FakeStore store{authority, volume, "AK", "SK"};
    StemCloud cloud{CloudCredentials{"api", "AK", "SK"}, {store.hostAndPort(), volume}};
    std::vector<UploadUpdate> updates;
    std::mutex lock;
    std::vector<int> waits;
};

TEST_F(SongUpload, RefusesEmptyAndOversizedSongsBeforeAnyRequest)
{
    // The two sizes just outside the allowed range. The empty request log afterwards shows that
    // the check is made locally, before the store is contacted.
    for (const int64_t size : {int64_t(0), StemCloud::largestSong + 1}) {
        try {
            upload(QByteArray(qsizetype(size), 'x'));
            FAIL() << size;
        } catch (const CloudFailure& failure) {
            EXPECT_EQ(failure.message(), "Choose a song between 1 byte and 160 MiB.");
        }
    }
    EXPECT_TRUE(store.requests().isEmpty());
    EXPECT_TRUE(updates.empty());
}

TEST_F(SongUpload, UpTo2MiBGoesInOneRequestAndOneByteMoreInTwoParts)
{
    const QByteArray whole = song(StemCloud::partSize);
    upload(whole, "single");
    EXPECT_EQ(stored("single"), whole);
    // A single request has no partial progress: one update at 0 and one at the full size. The
    // absence of POST shows that no multipart upload was opened.
    EXPECT_EQ(updates, (std::vector{UploadUpdate::accepted(0, whole.size()),
                                    UploadUpdate::accepted(whole.size(), whole.size())}));
    EXPECT_EQ(count("POST"), 0);

    updates.clear();
    const QByteArray twoParts = song(StemCloud::partSize + 1);
    upload(twoParts, "parts");
    EXPECT_EQ(stored("parts"), twoParts);
    // The trailing & ends the number, so partNumber=1 does not also match partNumber=10.
    EXPECT_EQ(count("PUT", "partNumber=1&"), 1);
    EXPECT_EQ(count("PUT", "partNumber=2&"), 1);
    EXPECT_EQ(count("PUT", "partNumber=3&"), 0);
    // Opening, 0 bytes accepted, one update for each of the two parts, assembling.
    ASSERT_EQ(updates.size(), 5u);
    EXPECT_EQ(updates[0], UploadUpdate::of(UploadUpdate::Kind::opening));
    EXPECT_EQ(updates.back(), UploadUpdate::of(UploadUpdate::Kind::assembling));
}

TEST_F(SongUpload, ReportsRunningSumsInTheOrderPartsFinish)
{
    const QByteArray bytes = song(5 * MiB);
    upload(bytes);
    EXPECT_EQ(stored(), bytes);
    ASSERT_EQ(updates.size(), 6u);
    EXPECT_EQ(updates[0], UploadUpdate::of(UploadUpdate::Kind::opening));
    EXPECT_EQ(updates[1], UploadUpdate::accepted(0, bytes.size()));
    std::vector<int64_t> steps;
    int64_t previous = 0;
    // Parts may finish in any order, so the differences between running sums are compared after
    // sorting. If the 1 MiB part ends first, the sums are 1, 3 and 5 MiB and the steps 1, 2 and 2.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(updates[i].kind, UploadUpdate::Kind::accepted);
        EXPECT_EQ(updates[i].total, bytes.size());
        steps.push_back(updates[i].confirmed - previous);
        previous = updates[i].confirmed;
    }
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<int64_t>{MiB, 2 * MiB, 2 * MiB}));
    EXPECT_EQ(updates[5], UploadUpdate::of(UploadUpdate::Kind::assembling));
    // No recorded wait means that no request had to be repeated.
    EXPECT_TRUE(recordedWaits().empty());
}

TEST_F(SongUpload, ASingleUploadWhoseRepliesAreLostSucceedsWhenTheStoreHoldsTheSong)
{
    // Each of the three attempts loses its reply, with waits of 1 and 2 seconds between them. The
    // upload still succeeds because the store turns out to hold the song.
    store.faults({fault("PUT", "lostReply", {{"times", 3}})});
    const QByteArray bytes = song(300'000);
    upload(bytes);
    EXPECT_EQ(count("PUT"), 3);
    EXPECT_EQ(recordedWaits(), (std::vector{1, 2}));
    EXPECT_EQ(updates.back(), UploadUpdate::accepted(bytes.size(), bytes.size()));
    EXPECT_EQ(stored(), bytes);
}

TEST_F(SongUpload, APartWhoseRepliesAreLostCountsWhenListedWholeAndFailsTheUploadWhenShort)
{
    store.faults({fault("PUT", "lostReply", {{"partNumber", 2}, {"times", 3}})});
    const QByteArray bytes = song(5 * MiB);
    upload(bytes, "kept");
    EXPECT_EQ(stored("kept"), bytes);
    // Checked before the second half, whose failed upload is meant to send a DELETE.
    EXPECT_EQ(count("DELETE"), 0);

    // Replaces the earlier rules. The listing now shows part 2 with too few bytes, so it cannot
    // stand in for the lost replies, and the error names the part.
    store.faults({fault("PUT", "lostReply", {{"partNumber", 2}, {"times", 3}, {"short", true}})});
    try {
        upload(bytes, "short");
        FAIL() << "a short part was accepted";
    } catch (const UploadHTTPError& error) {
        EXPECT_EQ(error.message(), "Uploading part 2 failed. Server returned nothing (no headers, no data).");
    }
    EXPECT_TRUE(abortArrives());
}

TEST_F(SongUpload, AnInitiationWhoseReplyIsLostIsFoundAgainByListing)
{
    store.faults({fault("POST", "lostReply", {{"has", "uploads"}})});
    const QByteArray bytes = song(3 * MiB);
    upload(bytes, "found");
    EXPECT_EQ(stored("found"), bytes);
    EXPECT_EQ(recordedWaits(), (std::vector{1}));
    // The listing is narrowed to the song's own key, with its slashes written as %2F. A single
    // listing is enough to recover the upload id.
    EXPECT_EQ(count("GET", "?prefix=gorvane%2Ffound%2Finput.audio&uploads="), 1);
}

TEST_F(SongUpload, AnInitiationNeverListedFailsWithItsOwnErrorAfterThreeListings)
{
    store.faults({fault("POST", "slowDown", {{"has", "uploads"}})});
    try {
        upload(song(3 * MiB), "lost");
        FAIL();
    } catch (const UploadHTTPError& error) {
        // The error reported is that of the refused POST, not a complaint about the listings that
        // found nothing.
        EXPECT_EQ(error.message(), "Opening upload failed (HTTP 503, SlowDown).");
    }
    // One wait goes with each of the three listings. With no upload id there is nothing to attach
    // parts to, hence no PUT.
    EXPECT_EQ(recordedWaits(), (std::vector{1, 2, 3}));
    EXPECT_EQ(count("GET", "uploads="), 3);
    EXPECT_EQ(count("PUT"), 0);
}

TEST_F(SongUpload, ACompletionAnsweredWithAnErrorIn200IsRetriedAndALostOneConfirmedBySize)
{
    // The status alone says success, so the client has to read the body to notice the error. The
    // rule fires once here, and the second POST completes the upload.
    store.faults({fault("POST", "errorIn200", {{"has", "uploadId"}})});
    const QByteArray bytes = song(3 * MiB);
    upload(bytes, "slow");
    EXPECT_EQ(stored("slow"), bytes);
    EXPECT_EQ(recordedWaits(), (std::vector{1}));
    EXPECT_EQ(count("POST", "uploadId="), 2);

    waits.clear();
    store.faults({fault("POST", "lostReply", {{"has", "uploadId"}})});
    upload(bytes, "lostreply");
    EXPECT_EQ(stored("lostreply"), bytes);
    // A lost completion reply is settled by looking at the stored object's size, without a wait or
    // a second POST.
    EXPECT_TRUE(recordedWaits().empty());
    // The token is part of the filter because the first upload's two completion requests are still
    // in the log.
    EXPECT_EQ(count("POST", "lostreply/input.audio?uploadId="), 1);

    // An error code that more time will not mend ends the upload and aborts it.
    store.faults({fault("POST", "errorIn200", {{"has", "uploadId"}, {"code", "InvalidPart"}})});
    try {
        upload(bytes, "broken");
        FAIL();
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.message(), "Storage could not finish assembling the song.");
    }
    EXPECT_TRUE(abortArrives());
}

TEST_F(SongUpload, CancellingDuringThePartsEndsTheUploadAndStillAborts)
{
    std::stop_source stop;
    const QByteArray bytes = song(9 * MiB);
    try {
        cloud.upload(
            bytes, "cancelled",
            [&](const UploadUpdate& update) {
                // The first accepted update reports 0 bytes, before any part is done, so
                // cancelling waits for a confirmed part.
                if (update.kind == UploadUpdate::Kind::accepted && update.confirmed > 0)
                    stop.request_stop();
            },
            stop.get_token());
        FAIL() << "not cancelled";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.isCancellation()) << error.message().toStdString();
    }
    EXPECT_TRUE(abortArrives());
    // 9 MiB makes five parts, four of 2 MiB and one of 1 MiB. Fewer than five PUT requests shows
    // that the remaining parts were not sent.
    EXPECT_LT(count("PUT"), 5);
}

TEST_F(SongUpload, ProgressFromABackgroundUploadArrivesOnTheMainThread)
{
    const QByteArray bytes = song(3 * MiB);
    std::atomic<bool> done = false;
    std::atomic<int> offMain = 0;
    // A plain int is enough while callbacks stay on the main thread. offMain is atomic because it
    // has to count correctly when they do not.
    int calls = 0;
    std::thread worker([&] {
        cloud.upload(bytes, "background", [&](const UploadUpdate&) {
            ++calls;
            offMain += QThread::currentThread() != QCoreApplication::instance()->thread();
        });
        done = true;
    });
    // The main thread must keep handling events, since progress from the worker is delivered
    // through its event loop. Joining first would leave the callbacks with nowhere to run.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(calls, 5); // opening, nothing yet, two parts, assembling
    EXPECT_EQ(offMain, 0);
}

TEST(SongUploadDocuments, TheCompletionDocumentEscapesTagsAndNumbersPartsFromOne)
{
    // A tag's place in the list gives its part number, so index 0 becomes part 1. Quotes belong to
    // an ETag and may stand in element text, while &, < and > have to be escaped.
    EXPECT_EQ(StemCloud::completionDocument({"\"a&b\"", "<x>"}),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"a&amp;b\"</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>&lt;x&gt;</ETag></Part></CompleteMultipartUpload>");
}

TEST(SongUploadDocuments, APartsListingMustBeCompleteAndUnique)
{
    TestAuthority authority;
    ASSERT_TRUE(authority.ok());
    ScriptedServer server(&authority, "AK", "SK");
    ASSERT_TRUE(server.ok());
    const StemCloud cloud(CloudCredentials{"api", "AK", "SK"}, {server.hostAndPort(), volume});
    const QString part1 = "<Part><PartNumber>1</PartNumber><ETag>\"t1\"</ETag><Size>2097152</Size></Part>";
    // An empty failure means that the listing must be read and yield this number of parts.
    struct Case {
        QString body;
        std::optional<QString> failure;
        int parts;
    };
    // An empty listing is valid and means no parts yet, and a number written +2 is read as 2. A
    // repeated number, a missing size, an empty tag or trailing text as in 1x rejects the whole
    // listing.
    const Case cases[] = {
        {"<ListPartsResult/>", std::nullopt, 0},
        {"<ListPartsResult><IsTruncated>false</IsTruncated>" + part1 +
             "<Part><PartNumber>+2</PartNumber><ETag>t</ETag><Size>1</Size></Part></ListPartsResult>",
         std::nullopt, 2},
        {"<Error><Code>NoSuchUpload</Code></Error>", "Storage returned an unreadable parts list.", 0},
        {"<ListPartsResult>" + part1 + part1 + "</ListPartsResult>",
         "Storage returned incomplete part details.", 0},
        {"<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>t</ETag></Part></ListPartsResult>",
         "Storage returned incomplete part details.", 0},
        {"<ListPartsResult><Part><PartNumber>1</PartNumber><ETag></ETag><Size>5</Size></Part></"
         "ListPartsResult>",
         "Storage returned incomplete part details.", 0},
        {"<ListPartsResult><Part><PartNumber>1x</PartNumber><ETag>t</ETag><Size>5</Size></Part></"
         "ListPartsResult>",
         "Storage returned incomplete part details.", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        server.plan({QJsonObject{{"status", 200}, {"body", c.body}}});
        try {
            const auto parts = cloud.storedParts("tok", "u1");
            // Reached only when nothing was thrown, so it fails for a case that expected an error.
            EXPECT_FALSE(c.failure);
            EXPECT_EQ(parts.size(), c.parts);
            if (c.parts == 2) {
                EXPECT_EQ(parts.value(1).tag, "\"t1\"");
                EXPECT_EQ(parts.value(1).size, 2097152);
                EXPECT_EQ(parts.value(2).size, 1);
            }
        } catch (const CloudFailure& failure) {
            // The fallback text matches no real message, so an unexpected failure shows up as a
            // mismatch.
            EXPECT_EQ(failure.message(), c.failure.value_or("(no failure)"));
        }
    }
}

} // namespace
