#include "LoopbackServers.h"

#include "cloud/CloudSession.h"
#include "cloud/StemCloud.h"
#include "cloud/StemRangeReader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>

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
