/*
 * Runs the cloud upload test routine against a loopback store and checks it from both ends: the
 * progress kinds handed to the callback and the requests the store recorded. A test may plan
 * faults first, then calls run(), then reads the two logs. Both logs grow over all runs of one
 * test, so totals after two runs cover both.
 */
#include "LoopbackServers.h"

#include "cloud/StemCloud.h"
#include "separation/CloudFailure.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

using cloudtest::FakeStore;
using cloudtest::TestAuthority;

namespace
{

const QString volume = QStringLiteral("vol1234567");

class StorageRoundTrip : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(authority.ok());
        ASSERT_TRUE(store.ok());
        // The pause does nothing here, so a wait the client asks for costs no test time.
        cloud.setPause([](std::chrono::seconds, std::stop_token) {});
    }

    std::optional<QString> run()
    {
        return cloud.testUpload([this](const UploadUpdate& update) { updates.push_back(update.kind); });
    }

    // Requests of one method on the object itself (not on an upload session).
    QList<QJsonObject> objectRequests(const char* method) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& request : store.requests()) {
            if (request["method"].toString() == method && request["path"].toString().endsWith("/input.audio"))
                found.append(request);
        }
        return found;
    }

    // The clean-up runs on its own; it is given a few seconds to arrive.
    qsizetype deletesAfterAWhile() const
    {
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && objectRequests("DELETE").isEmpty())
            QThread::msleep(20);
        // The loop above ends at the first DELETE. These 200 ms give a second one time to show up,
        // so a count of 1 means removed once.
        QThread::msleep(200);
        return objectRequests("DELETE").size();
    }

    // Order matters: the store takes the authority, and the client reads the store's address while
    // it is constructed.
    TestAuthority authority;
    FakeStore store{authority, volume, "AK", "SK"};
    StemCloud cloud{CloudCredentials{"api", "AK", "SK"}, {store.hostAndPort(), volume}};
    std::vector<UploadUpdate::Kind> updates;
};

using Kind = UploadUpdate::Kind;

TEST_F(StorageRoundTrip, UploadsReadsBackComparesAndRemovesUnderAFreshTokenEachTime)
{
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(updates, (std::vector{Kind::opening, Kind::accepted, Kind::accepted, Kind::accepted,
                                    Kind::accepted, Kind::assembling, Kind::readingBack, Kind::cleaning}));
    EXPECT_EQ(run(), std::nullopt);

    // Three parts each time: 2 MiB, 2 MiB and 73 bytes.
    QList<int> partSizes;
    QSet<QString> tokens;
    static const QRegularExpression token(QStringLiteral("/vol1234567/gorvane/([0-9a-f]{32})/input.audio"));
    for (const QJsonObject& request : store.requests()) {
        const QRegularExpressionMatch match = token.match(request["path"].toString());
        ASSERT_TRUE(match.hasMatch()) << request["path"].toString().toStdString();
        tokens.insert(match.captured(1));
        if (request["method"].toString() == "PUT")
            partSizes.append(request["bodyLength"].toInt());
    }
    EXPECT_EQ(tokens.size(), 2);
    // Sorting leaves the order of arrival open. Two runs of 2,097,152 + 2,097,152 + 73 bytes give
    // six entries.
    std::sort(partSizes.begin(), partSizes.end());
    EXPECT_EQ(partSizes, (QList<int>{73, 73, 2097152, 2097152, 2097152, 2097152}));
    EXPECT_EQ(objectRequests("DELETE").size(), 2);
    for (const QJsonObject& request : objectRequests("HEAD"))
        EXPECT_EQ(request["status"].toInt(), 200);
}

TEST_F(StorageRoundTrip, ADifferentReadBackFailsAndIsCleanedUpOnce)
{
    store.faults({QJsonObject{{"method", "GET"}, {"noQuery", true}, {"fault", "truncated"}}});
    try {
        run();
        FAIL() << "passed";
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.message(), "Test data did not match after upload.");
    }
    // The mismatch is thrown before cleaning is announced, yet the object is still deleted.
    EXPECT_EQ(updates.back(), Kind::readingBack);
    EXPECT_EQ(deletesAfterAWhile(), 1);
}

TEST_F(StorageRoundTrip, AFailedRemovalStillPassesAndSaysWhy)
{
    store.faults({QJsonObject{{"method", "DELETE"}, {"fault", "slowDown"}, {"times", 3}}});
    // A failed removal comes back as text instead of an exception, because the data itself had
    // matched.
    EXPECT_EQ(run(), "Removing upload data failed (HTTP 503, SlowDown).");
    EXPECT_EQ(updates.back(), Kind::cleaning);
}

} // namespace
