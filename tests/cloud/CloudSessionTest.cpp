#include "LoopbackServers.h"

#include "cloud/CloudSession.h"
#include "cloud/StemCloud.h"
#include "cloud/StemRangeReader.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

// The failure text of `work`, run on a background thread as the session's callers
// do, or "(none)".
template <typename Work> std::string failureOf(Work work)
{
    std::string text = "(none)";
    std::thread([&] {
        try {
            work();
        } catch (const AppError& error) {
            text = error.message().toStdString();
        }
    }).join();
    return text;
}

// The steady clock plus what the test has moved it on by, so that the real limits
// pass without being waited out.
class TestClock
{
public:
    std::chrono::milliseconds now() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch()) +
               std::chrono::milliseconds(added.load());
    }
    void advance(std::chrono::milliseconds by) { added += by.count(); }
    CloudSession::Clock function()
    {
        return [this] { return now(); };
    }

private:
    std::atomic<int64_t> added{0};
};

// A TLS scripted server that the session trusts for the test's length.
class SessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(authority.ok());
        CloudSession::setAuthorityFile(authority.authorityFile());
        ASSERT_TRUE(server.ok());
    }
    void TearDown() override { CloudSession::setAuthorityFile({}); }

    cloudtest::TestAuthority authority;
    cloudtest::ScriptedServer server{&authority};
    StemCloud cloud{CloudCredentials{"api", "AK", "SK"},
                    {server.hostAndPort(), QStringLiteral("vol1234567"), server.url("")}};
};

} // namespace

// The manifest, the serverless API and the download worker's replies are read into
// memory: each stops at the limit, whether the reply announces its length or not,
// and the rest is never read.
TEST_F(SessionTest, RepliesReadIntoMemoryStopAtTheLimit)
{
    const StemRangeReader::Request worker =
        StemRangeReader::transport(cloud.session(), server.url("/v2/qmdownloads"), "key");
    const std::pair<const char*, std::function<void()>> roads[] = {
        {"manifest", [&] { (void)cloud.savedAssets("job"); }},
        {"serverless API", [&] { (void)cloud.api("/run", QJsonObject{}); }},
        {"download worker", [&] { (void)worker("/status/abc", std::nullopt, {}); }},
    };
    constexpr qint64 flood = 256LL * 1024 * 1024;
    int floods = 0;
    for (const auto& [road, call] : roads) {
        for (const bool announced : {true, false}) {
            QJsonObject answer{{"status", 200}, {"action", "flood"}, {"bytes", flood}};
            if (announced)
                answer["announce"] = flood;
            server.plan({answer});
            EXPECT_EQ(failureOf(call), "The server sent a larger reply than expected.")
                << road << (announced ? ", announced" : "");
            ++floods;
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.file("flooded").trimmed().split('\n').size() == floods; },
                                30000));
    for (const QByteArray& sent : server.file("flooded").trimmed().split('\n'))
        EXPECT_LT(sent.toLongLong(), 64LL * 1024 * 1024) << "the client read on past the limit";

    // A reply at the limit is whole.
    server.plan({QJsonObject{{"status", 200}, {"action", "flood"}, {"bytes", CloudSession::replyLimit}}});
    CloudSession::Reply reply;
    EXPECT_EQ(failureOf([&] {
                  reply = cloud.session().send(QNetworkRequest(QUrl(server.url("/x"))), "GET", {}, false);
              }),
              "(none)");
    EXPECT_EQ(reply.body.size(), CloudSession::replyLimit);
}

// A status poll whose answer never comes fails as timed out when its 45 s pass with
// no byte, and is polled again.
TEST_F(SessionTest, AStatusPollThatHangsIsRetriedAfterItsTimeOut)
{
    TestClock clock;
    CloudSession session;
    session.setClock(clock.function());
    StemRangeReader reader(StemRangeReader::transport(session, server.url("/v2/qmdownloads"), "key"),
                           StemCloud::hash);
    reader.now = [&] { return double(clock.now().count()) / 1000; };
    const QByteArray segment = "seven b";
    const QJsonObject output{{"total", segment.size()},
                             {"offset", 0},
                             {"data", QString::fromLatin1(segment.toBase64())},
                             {"sha256", StemCloud::hash(segment)}};
    server.plan({QJsonObject{{"status", 200}, {"body", R"({"id":"job1"})"}},
                 QJsonObject{{"action", "hang"}, {"seconds", 120}},
                 QJsonObject{{"status", 200},
                             {"body", QString::fromUtf8(QJsonDocument(QJsonObject{{"status", "COMPLETED"},
                                                                                  {"output", output}})
                                                            .toJson(QJsonDocument::Compact))}}});
    QByteArray received;
    std::string failure = "(none)";
    std::thread worker([&] {
        try {
            received =
                reader.segment(QJsonObject{{"count", segment.size()}}, 0, segment.size(), segment.size(), {});
        } catch (const AppError& error) {
            failure = error.message().toStdString();
        }
    });
    const bool polled = QTest::qWaitFor([&] { return server.requests().size() >= 2; }, 30000);
    clock.advance(std::chrono::seconds(45));
    worker.join();
    ASSERT_TRUE(polled);
    EXPECT_EQ(failure, "(none)");
    EXPECT_EQ(received, segment);
    EXPECT_EQ(server.requests().size(), 3);
}

// A stem download that stops bringing bytes ends with the time-out text when the
// 60 s stall limit passes, never as an incomplete or failed request.
TEST_F(SessionTest, AStalledStemDownloadEndsAsTimedOut)
{
    TestClock clock;
    cloud.setClock(clock.function());
    QTemporaryDir dir;
    for (int run = 0; run < 3; ++run) {
        server.plan({QJsonObject{{"status", 200},
                                 {"pattern", QJsonArray{0, 5000}},
                                 {"action", "stall"},
                                 {"sendBefore", 100 + run},
                                 {"seconds", 120}}});
        std::atomic<int64_t> seen{-1};
        std::string failure;
        std::thread worker([&] {
            failure = failureOf([&] {
                cloud.download("vocals", "job", dir.filePath("Vocals.wav"), {}, {},
                               [&](int64_t count) { seen = count; });
            });
        });
        const bool started = QTest::qWaitFor([&] { return seen == 100 + run; }, 30000);
        clock.advance(std::chrono::seconds(60));
        worker.join();
        ASSERT_TRUE(started) << seen;
        EXPECT_EQ(failure, "Vocals download timed out. Use Recover Last Download to retry.") << run;
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}
