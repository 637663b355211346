/*
 * Checks the settings, progress curve, connection test and time limits of the client for a user's
 * own GPU server. Address and switch live in QSettings and the token in a secret store, which the
 * fixture replaces with one in memory, so a job is set up through the public setters. Jobs run on
 * a worker thread against a fake server, while the connection test answers through a callback on
 * the main thread. Where time matters, a clock moved by hand replaces the real one, so twenty
 * minutes pass in an instant.
 */
#include "separation/StemServer.h"
#include "FakeGpuServer.h"
#include "platform/AppError.h"
#include "support/AudioFixtures.h"
#include "support/MemorySecretStore.h"

#include <QDir>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

using Response = FakeGpuServer::Response;
using namespace std::chrono_literals;

namespace
{

class StemServerTest : public ::testing::Test
{
protected:
    void SetUp() override { QSettings().clear(); }
    // Besides restoring the pacing, this lets go of the clock function that holds a pointer to
    // this fixture; a later test would otherwise call into a destroyed object.
    void TearDown() override { StemServer::setPacing({}); }

    // The connection test's answer, waited for on the main thread.
    QString connectionTest(const QString& address, const QString& token = QStringLiteral("t"))
    {
        // Owns the callback and ends with this call, so no late answer can reach the local
        // variable once it is gone.
        QObject context;
        QString answer;
        StemServer::test(address, token, &context, [&](const QString& text) { answer = text; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return !answer.isEmpty(); }, 20000));
        return answer;
    }

    // Runs a job whose input is a short generated song; the failure text, or empty.
    QString runJob(const QStringList& names = {"vocals"})
    {
        const QString song = fixtures::write(work.path() + "/song.wav", fixtures::sine(440, 0.2));
        const QString stage = work.path() + "/stage";
        QDir().mkpath(stage);
        QString failure;
        const std::optional<QString> token = StemServer::token();
        fixtures::onWorker([&] {
            try {
                StemServer::run(song, stage, "mp3", "six", names, token, [](const QString&) {});
            } catch (const AppError& error) {
                failure = error.message();
            }
        });
        return failure;
    }

    // Jobs go to `server` with a token, and measure time on a clock that only moves by
    // `offsetMs`.
    void useServerWithMovableClock(const FakeGpuServer& server)
    {
        // Taken once, so the clock stands still however long the job really runs, until offsetMs
        // changes.
        const auto base = std::chrono::steady_clock::now();
        StemServer::setPacing(
            {10ms, [this, base] { return base + std::chrono::milliseconds(offsetMs.load()); }});
        StemServer::setUrl(server.address());
        StemServer::setToken(QStringLiteral("t"));
    }

    ScopedMemorySecretStore keyring;
    QTemporaryDir work;
    // Atomic because the server's handler moves the clock while the job reads it on the worker.
    std::atomic<long long> offsetMs = 0;
};

const QString notAServer =
    QStringLiteral("That address is not a Quillmarsh server. Check the server address.");

} // namespace

TEST_F(StemServerTest, NothingStoredGivesTheDefaults)
{
    EXPECT_EQ(StemServer::url(), StemServer::defaultURL);
    EXPECT_TRUE(StemServer::defaultURL.startsWith("https://"));
    EXPECT_FALSE(StemServer::defaultURL.endsWith('/'));
    EXPECT_EQ(StemServer::token(), std::nullopt);
    EXPECT_FALSE(StemServer::isConfigured());
    EXPECT_FALSE(StemServer::enabled());
}

TEST_F(StemServerTest, AddressIsStoredTrimmedWithoutTrailingSlashes)
{
    struct Case {
        QString written;
        QVariant stored; // invalid: no setting
        QString read;
    };
    // Blank input removes the setting, which reads back as an invalid QVariant. Slashes alone
    // leave an empty string stored instead, and that too reads as the default.
    const Case cases[] = {
        {" \thttps://gpu.example.org:8443/base///\n", "https://gpu.example.org:8443/base",
         "https://gpu.example.org:8443/base"},
        {"  \n ", QVariant(), StemServer::defaultURL},
        {"///", "", StemServer::defaultURL},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written.toStdString());
        // Without an earlier address, a blank one that did nothing would pass unnoticed.
        StemServer::setUrl("https://earlier.example");
        StemServer::setUrl(c.written);
        EXPECT_EQ(QSettings().value(StemServer::urlKey), c.stored);
        EXPECT_EQ(StemServer::url(), c.read);
    }
}

TEST_F(StemServerTest, TokenIsStoredTrimmedAndBlankDeletesIt)
{
    ASSERT_TRUE(StemServer::setToken(QStringLiteral("  abc123 \n")));
    EXPECT_EQ(StemServer::token(), QStringLiteral("abc123"));
    EXPECT_TRUE(StemServer::isConfigured());
    ASSERT_TRUE(StemServer::setToken(QStringLiteral("def456")));
    EXPECT_EQ(keyring->itemCount(), 1) << "the same item is replaced";
    EXPECT_EQ(keyring->raw(StemServer::tokenKey), QByteArray("def456"));

    ASSERT_TRUE(StemServer::setToken(QStringLiteral("   ")));
    EXPECT_FALSE(StemServer::isConfigured());
    EXPECT_EQ(keyring->itemCount(), 0);
    StemServer::setToken(QStringLiteral("x"));
    StemServer::setToken(std::nullopt);
    EXPECT_FALSE(StemServer::isConfigured());

    // With the keyring out of reach the token cannot be kept; setToken says so by returning false,
    // and nothing counts as configured.
    keyring->setAvailable(false);
    EXPECT_FALSE(StemServer::setToken(QStringLiteral("no keyring")));
    EXPECT_FALSE(StemServer::isConfigured());
}

TEST_F(StemServerTest, HandlesNeedsTheSwitchAndAToken)
{
    struct Case {
        bool enabled;
        std::optional<QString> token;
        bool handles;
    };
    const Case cases[] = {
        {false, std::nullopt, false}, {true, std::nullopt, false}, {false, "t", false}, {true, "t", true}};
    for (const Case& c : cases) {
        StemServer::setEnabled(c.enabled);
        StemServer::setToken(c.token);
        for (StemLayout layout : StemLayout::allCases())
            EXPECT_EQ(StemServer::handles(layout), c.handles) << layout.rawValue().toStdString();
    }
}

TEST_F(StemServerTest, SwitchIsStoredAsIs)
{
    StemServer::setEnabled(true);
    EXPECT_TRUE(StemServer::enabled());
    EXPECT_EQ(QSettings().value(StemServer::enabledKey).toBool(), true);
    StemServer::setEnabled(false);
    EXPECT_FALSE(StemServer::enabled());
}

TEST_F(StemServerTest, DetailPrefersTheServersOwnText)
{
    struct Case {
        int status;
        QByteArray body;
        QString text;
    };
    const QByteArray long1000 = QByteArray(1000, 'x');
    // Only a detail that is a string is shown by itself; the number 7 is not, so the whole body
    // follows the status, or for 401 the token message. Blank bodies add nothing, 1000 characters
    // are cut to 200, and the bytes ff and fe, which no UTF-8 text can hold, each turn into a
    // replacement character.
    const Case cases[] = {
        {401, R"({"detail": "Token revoked."})", "Token revoked."},
        {500, R"({"detail": "Out of GPU memory."})", "Out of GPU memory."},
        {401, R"({"detail": 7})",
         "The GPU server refused the access token. Check it in the GPU server settings."},
        {500, R"({"detail": 7})", R"(Server error 500: {"detail": 7})"},
        {503, " \n\t ", "Server error 503."},
        {502, "", "Server error 502."},
        {500, long1000, "Server error 500: " + QString(200, 'x')},
        {0, "", "Server error 0."},
        {500, "\xff\xfe broken", "Server error 500: \uFFFD\uFFFD broken"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StemServer::detail(c.status, c.body), c.text) << c.body.toStdString();
}

TEST_F(StemServerTest, StartupProgressCurves)
{
    using StemServer::Phase;
    struct Case {
        Phase phase;
        double uploaded;
        double seconds;
        double value;
    };
    // Compressing rises from 0 towards 0.12 with a time constant of 3 s. Uploading is linear in
    // the uploaded share and ignores the time: 0.12 + 0.43 × 0.5 = 0.335, and 50 s with nothing
    // uploaded is still 0.12. Waiting goes from 0.55 towards 0.95 with a time constant of 12 s, so
    // it nears the end without reaching it.
    const Case cases[] = {
        {Phase::compressing, 0, 0, 0},
        {Phase::compressing, 0, 3, 0.12 * (1 - std::exp(-1.0))},
        {Phase::uploading, 0, 50, 0.12},
        {Phase::uploading, 0.5, 0, 0.335},
        {Phase::uploading, 1, 0, 0.55},
        {Phase::waitingForGPU, 0, 0, 0.55},
        {Phase::waitingForGPU, 0, 12, 0.55 + 0.4 * (1 - std::exp(-1.0))},
        {Phase::ready, 0, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(StemServer::startupProgress(c.phase, c.uploaded, c.seconds).value(), c.value, 1e-9);
    EXPECT_EQ(StemServer::startupProgress(Phase::none, 1, 1), std::nullopt);
    // Holds after earlier jobs in the same process too, since a run resets the progress when it
    // ends.
    EXPECT_EQ(StemServer::startupProgress(), std::nullopt) << "no run yet";
}

TEST_F(StemServerTest, StartupProgressFollowsTheJob)
{
    FakeGpuServer server;
    useServerWithMovableClock(server);

    std::vector<std::optional<double>> seen;
    // Wraps a reply so that the progress is noted at the moment the request comes in. The reply is
    // captured by copy because the parameter is gone when look returns.
    auto look = [&](Response response) {
        return [&, response](const FakeGpuServer::Request&) {
            seen.push_back(StemServer::startupProgress());
            return response;
        };
    };
    server.route("POST", "/warmup", look({200, "{}"}));
    server.route("POST", "/jobs", look({200, R"({"job": "j"})"}));
    int polls = 0;
    // Each sample shows the state the previous reply left. Poll 1 moves the clock by 12 s before
    // it looks, giving 0.55 + 0.4 × (1 - 1/e) ≈ 0.803; polls 2 and 3 still follow a starting reply
    // with the clock at rest, so they see the same. Poll 4 comes after running and sees 1.
    server.route("GET", "/jobs/", [&](const FakeGpuServer::Request&) -> Response {
        ++polls;
        if (polls == 1)
            offsetMs += 12000; // twelve seconds of waiting for a GPU
        seen.push_back(StemServer::startupProgress());
        if (polls <= 2)
            return {202, R"({"state": "starting"})"};
        if (polls == 3)
            return {202, R"({"state": "running", "note": "starting soon"})"};
        return {500, "stop here"};
    });

    EXPECT_EQ(runJob(), "Server error 500: stop here");
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_GE(seen[0].value(), 0.0);
    EXPECT_LT(seen[0].value(), 0.12) << "compressing";
    EXPECT_GE(seen[1].value(), 0.12);
    EXPECT_LE(seen[1].value(), 0.55) << "uploading";
    EXPECT_NEAR(seen[2].value(), 0.80, 0.01) << "waiting for a GPU for 12 s";
    EXPECT_NEAR(seen[3].value(), 0.80, 0.01) << "still starting: the curve goes on";
    EXPECT_NEAR(seen[4].value(), 0.80, 0.01);
    EXPECT_EQ(seen[5], 1.0) << "starting without quotes counts as separating";
    EXPECT_EQ(StemServer::startupProgress(), std::nullopt) << "reset when the run ends";
}

TEST_F(StemServerTest, PollingGivesUpOnlyAfterMoreThan1200Seconds)
{
    FakeGpuServer server;
    useServerWithMovableClock(server);
    server.reply("POST", "/jobs", {200, R"({"job": "j"})"});
    int polls = 0;
    server.route("GET", "/jobs/", [&](const FakeGpuServer::Request&) -> Response {
        ++polls;
        // The job's polling started at offset 0; the first poll moves the clock to the
        // limit itself, the second just past it.
        offsetMs = polls == 1 ? 1200000 : 1200001;
        return {202, "{}"};
    });

    EXPECT_EQ(runJob(), "The server is taking too long. Try again.");
    // At exactly 1200 s the job still asks again; one millisecond more ends it, so there are two
    // polls and not one.
    EXPECT_EQ(polls, 2);
    // Giving up is not a cancellation, so the server is not told to drop the job.
    EXPECT_TRUE(server.requests("DELETE", "/").isEmpty());
}

TEST_F(StemServerTest, RunRefusesUnsafeOrMissingSettingsBeforeSendingAnything)
{
    struct Case {
        QString address;
        std::optional<QString> token;
        QString failure;
    };
    // Each row is refused for one reason: no token, plain http to another machine, a space in the
    // host, a scheme other than http or https, a control character. The last token is split into
    // two literals because a hex escape takes every hex digit that follows, and c and d are such
    // digits.
    const Case cases[] = {
        {"https://gpu.example.org", std::nullopt,
         "No access token is stored for your GPU server. Add it in the GPU server settings."},
        {"http://192.0.2.10:8000", "t",
         "The GPU server address must start with https:// (plain http:// is only for a server on this "
         "computer), "
         "so that the access token is never sent unencrypted."},
        {"https://exa mple.org", "t",
         "The GPU server address is not valid. Check it in the GPU server settings."},
        {"file:///tmp", "t", "The GPU server address is not valid. Check it in the GPU server settings."},
        {"https://gpu.example.org",
         QString("ab\x01"
                 "cd"),
         "The access token contains characters that cannot be sent. Enter it again in the GPU server "
         "settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.toStdString());
        StemServer::setUrl(c.address);
        StemServer::setToken(c.token);
        EXPECT_EQ(runJob(), c.failure);
        EXPECT_FALSE(QFile::exists(work.path() + "/stage/.upload.flac")) << "stopped before the encoding";
        EXPECT_EQ(StemServer::startupProgress(), std::nullopt);
    }
}

TEST_F(StemServerTest, ConnectionTestAsksTheHealthEndpoint)
{
    struct Case {
        const char* name;
        Response health;
        QString answer;
    };
    const QString success = QStringLiteral("Connected: the server answered and is ready for separations.");
    // The body has to hold ok in quotes and the status has to be 200: the bare word fails, and so
    // does the quoted one under 204 or 500.
    const Case cases[] = {
        {"json ok", {200, R"({"status": "ok"})"}, success},
        {"bare ok", {200, "ok", "text/plain"}, notAServer},
        {"no content", {204, R"("ok")"}, notAServer},
        {"server error", {500, R"("ok")"}, notAServer},
        {"bad request", {400, R"({"detail": "no"})"}, notAServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGpuServer server;
        server.reply("GET", "/health", c.health);
        EXPECT_EQ(connectionTest("  " + server.address() + "///\n"), c.answer);
        ASSERT_EQ(server.requests().size(), 1);
        EXPECT_EQ(server.requests()[0].target, "/health");
        EXPECT_FALSE(server.requests()[0].headers.contains("authorization")) << "no credentials";
    }
    EXPECT_TRUE(QSettings().allKeys().isEmpty()) << "the test stores nothing";
    EXPECT_EQ(keyring->itemCount(), 0);
}

TEST_F(StemServerTest, ConnectionTestFailuresSendNothingOrSayWhy)
{
    // Listening and closing again yields a local port that nothing answers on, so the connection
    // is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString refusedAddress = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();

    EXPECT_EQ(connectionTest("https://exa mple.org"), notAServer);
    EXPECT_EQ(connectionTest("not an address"), notAServer);
    // This computer may be reached without https, but that covers http only and not another
    // scheme.
    EXPECT_EQ(connectionTest("ftp://127.0.0.1/"), notAServer);
    EXPECT_TRUE(connectionTest("http://192.0.2.10").startsWith("Use an https:// address"));
    EXPECT_EQ(connectionTest(refusedAddress), "Could not reach the server: Connection refused");
}

TEST_F(StemServerTest, ConnectionTestResultIsDroppedWithItsView)
{
    FakeGpuServer server;
    server.reply("GET", "/health", {200, R"("ok")"});
    bool called = false;
    {
        // Destroyed before the event loop gets to turn, so the answer cannot come in while its
        // owner still exists.
        QObject view;
        StemServer::test(server.address(), "t", &view, [&](const QString&) { called = true; });
    }
    // The request still reaches the server; its answer finds no one to tell.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 10000));
    QTest::qWait(100); // room for the answer to come back, which must call nothing
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_FALSE(called);
}

TEST_F(StemServerTest, TlsCertificatesAreCheckedNeverIgnored)
{
    const fixtures::Certificates certificates = fixtures::makeCertificates(work.path());
    // Takes a pointer to the certificate, so certificates is declared first and outlives the
    // server.
    FakeGpuServer server(&certificates.server);
    server.reply("GET", "/health", {200, R"({"status": "ok"})"});
    server.reply("POST", "/warmup", {200, "{}"});

    // Not trusted: both the test and a job refuse the server.
    const QString untrusted = connectionTest(server.address());
    EXPECT_TRUE(untrusted.startsWith("Could not reach the server: ")) << untrusted.toStdString();
    StemServer::setUrl(server.address());
    StemServer::setToken(QStringLiteral("t"));
    const QString failure = runJob();
    EXPECT_TRUE(failure.startsWith("Could not reach your GPU server. ")) << failure.toStdString();
    // The request would have carried the bearer token in its headers, so a handshake that fails
    // has to stop it first.
    EXPECT_TRUE(server.requests("POST", "/jobs").isEmpty()) << "the token never went out";

    // Trusted by this process only.
    const auto trust = fixtures::trustInThisProcess(certificates.authority);
    // Same server and same address as before; trust in the authority is the one thing that
    // changed, so it alone decides the answer.
    EXPECT_EQ(connectionTest(server.address()),
              "Connected: the server answered and is ready for separations.");
}
