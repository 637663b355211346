/*
 * Tests how StemRangeReader fetches a stem in segments through a job service: start a job, poll
 * its status, check the returned segment and write it to the part file. FakeWorker stands in for
 * the service and the clock, so retries and deadlines run at once, and its recorded counts, sleeps
 * and poll times are what the tests compare. Answers queued on it are used up in order before it
 * goes back to correct ones. The last two tests use a local scripted server instead, to check the
 * HTTP side of the transport and of StemCloud::api.
 */
#include "LoopbackServers.h"

#include "cloud/CloudSession.h"
#include "cloud/StemCloud.h"
#include "cloud/StemRangeReader.h"
#include "platform/Sha256.h"

#include <QJsonArray>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <deque>
#include <unistd.h>

namespace
{

// The i * 7 part alone repeats after 256 bytes. Adding i / 1000 shifts the pattern by one in each
// further thousand, so a segment written at the wrong offset shows: byte 1000 is 7001 & 0xff = 89,
// where the plain pattern would give 88.
QByteArray stemBytes(int64_t size)
{
    QByteArray bytes(qsizetype(size), 0);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / 1000) & 0xff);
    return bytes;
}

// The download worker in process, on a clock of its own: every sleep moves the clock
// on, so polling schedules and deadlines run without waiting. By default each job
// completes with the right segment at its first poll; scripted answers replace that.
struct FakeWorker {
    QByteArray file;
    // Seconds since the start. It moves only in the sleep function set in reader(), so the
    // recorded times are exact.
    double clock = 0;
    // Holds every wait in order, both those between polls and those between tries of a chunk.
    std::vector<double> sleeps;
    std::vector<double> pollTimes;
    std::vector<int64_t> counts; // the count of every job started
    // An answer here may also throw, which is how a test plays an HTTP failure on the start
    // request.
    std::deque<std::function<QJsonObject()>> runAnswers;
    // Each gets the correct output for the current job and may pass it on, damage it or ignore it.
    std::deque<std::function<QJsonObject(const QJsonObject& output)>> statusAnswers;
    QJsonObject lastInput;
    // Counts start requests, including those whose answer throws, and also numbers the job ids.
    int jobs = 0;

    // Builds the answer a correct worker would give for this input. Size and offset refer to the
    // whole file, while the digest covers just the segment.
    QJsonObject output(const QJsonObject& input) const
    {
        const int64_t offset = input["offset"].toInteger();
        const QByteArray bytes = file.mid(qsizetype(offset), qsizetype(input["count"].toInteger()));
        return QJsonObject{{"total", qint64(file.size())},
                           {"offset", qint64(offset)},
                           {"data", QString::fromLatin1(bytes.toBase64())},
                           {"sha256", Sha256::hex(bytes)}};
    }

    // The functions given to the reader hold a pointer to this worker, so the worker must outlive
    // the reader and must not be moved while it is in use.
    StemRangeReader reader()
    {
        StemRangeReader reader(
            [this](const QString& path, const std::optional<QJsonObject>& body,
                   std::stop_token) -> QJsonObject {
                if (path == "/run") {
                    lastInput = (*body)["input"].toObject();
                    counts.push_back(lastInput["count"].toInteger());
                    EXPECT_EQ((*body)["policy"].toObject(),
                              (QJsonObject{{"executionTimeout", 20000}, {"ttl", 300000}}));
                    // Counted before the answer is made, so a refused start is included: two 429
                    // replies and a success give three jobs.
                    ++jobs;
                    if (!runAnswers.empty()) {
                        // Taken off the queue before it is called, because the call may throw and
                        // the same answer would otherwise come again on the next try.
                        auto answer = runAnswers.front();
                        runAnswers.pop_front();
                        return answer();
                    }
                    return QJsonObject{{"id", QStringLiteral("job-%1").arg(jobs)}};
                }
                // A poll must name the job started last. Polling an older job after a retry fails
                // here.
                EXPECT_EQ(path, QStringLiteral("/status/job-%1").arg(jobs));
                EXPECT_FALSE(body);
                pollTimes.push_back(clock);
                const QJsonObject good = output(lastInput);
                if (!statusAnswers.empty()) {
                    auto answer = statusAnswers.front();
                    statusAnswers.pop_front();
                    return answer(good);
                }
                return QJsonObject{{"status", "COMPLETED"}, {"output", good}};
            },
            [](const QByteArray& bytes) { return Sha256::hex(bytes); });
        reader.now = [this] { return clock; };
        // Returns at once after moving the clock, which is why a deadline of two minutes costs no
        // real time.
        reader.sleep = [this](std::chrono::milliseconds wait, std::stop_token) {
            sleeps.push_back(double(wait.count()) / 1000);
            clock += double(wait.count()) / 1000;
        };
        return reader;
    }
};

// The download gets the raw descriptor of this file, not the QFile object.
struct PartFile {
    QTemporaryFile file;
    PartFile(const QByteArray& already = {})
    {
        file.open();
        file.write(already);
        // Pushes the bytes from Qt's buffer to the file. Otherwise the reader, working on the
        // descriptor, might not see what is already there.
        file.flush();
    }
    QByteArray bytes()
    {
        file.seek(0);
        return file.readAll();
    }
};

// Runs the work on the calling thread. Other exceptions than AppError pass through and fail the
// test.
std::string failureOf(const std::function<void()>& work)
{
    try {
        work();
    } catch (const AppError& error) {
        return error.message().toStdString();
    }
    return "(none)";
}

TEST(StemRangeReader, GrowsTheChunkWhileAllGoesWellAndResumesAfterTheBytesAlreadyThere)
{
    FakeWorker worker;
    // The sum spells out the expected chunks: 1000 bytes already there, then 1 MiB, 2 MiB, two of
    // 2,883,584 where growth stops, and a remainder of 100,000.
    worker.file = stemBytes(1000 + 1'048'576 + 2'097'152 + 2'883'584 + 2'883'584 + 100'000);
    PartFile part(worker.file.left(1000));
    std::vector<int64_t> saved;
    worker.reader().download("vocals", "tok", "digest", worker.file.size(), part.file.handle(),
                             [&](int64_t offset) { saved.push_back(offset); });
    EXPECT_EQ(part.bytes(), worker.file);
    EXPECT_EQ(worker.counts, (std::vector<int64_t>{1'048'576, 2'097'152, 2'883'584, 2'883'584, 100'000}));
    EXPECT_EQ(saved.front(), 1000);
    EXPECT_EQ(saved.back(), worker.file.size());
    // One report for the starting offset of 1000 and one after each of the five chunks.
    EXPECT_EQ(saved.size(), 6u);
    EXPECT_EQ(worker.lastInput["stem"].toString(), "vocals");
    EXPECT_EQ(worker.lastInput["sha256"].toString(), "digest");
    EXPECT_EQ(worker.lastInput["token"].toString(), "tok");

    // Complete already: one report, no request.
    FakeWorker idle;
    idle.file = worker.file;
    saved.clear();
    idle.reader().download("vocals", "tok", "digest", worker.file.size(), part.file.handle(),
                           [&](int64_t offset) { saved.push_back(offset); });
    EXPECT_EQ(saved, (std::vector<int64_t>{worker.file.size()}));
    EXPECT_EQ(idle.jobs, 0);
}

TEST(StemRangeReader, AnInvalidSegmentIsAskedForAgainSmallerAndTheThirdFailureEndsTheDownload)
{
    using Damage = std::function<QJsonObject(const QJsonObject&)>;
    // Each entry changes one field of a correct answer. The upper-case digest names the same
    // value, so the comparison is one of exact text, and the line break must be refused although a
    // lenient Base64 decoder would skip it.
    const std::pair<const char*, Damage> damages[] = {
        {"one Base64 character too many",
         [](QJsonObject out) {
             out["data"] = out["data"].toString() + "A";
             return out;
         }},
        {"another offset",
         [](QJsonObject out) {
             out["offset"] = out["offset"].toInteger() + 1;
             return out;
         }},
        {"an upper-case digest",
         [](QJsonObject out) {
             out["sha256"] = out["sha256"].toString().toUpper();
             return out;
         }},
        {"another total",
         [](QJsonObject out) {
             out["total"] = out["total"].toInteger() - 1;
             return out;
         }},
        {"a fractional offset",
         [](QJsonObject out) {
             out["offset"] = out["offset"].toDouble() + 0.5;
             return out;
         }},
        {"a line break in the data",
         [](QJsonObject out) {
             QString data = out["data"].toString();
             data[4] = '\n';
             out["data"] = data;
             return out;
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        FakeWorker worker;
        worker.file = stemBytes(3'000'000);
        PartFile part;
        for (int i = 0; i < 3; ++i)
            worker.statusAnswers.push_back([&, i](const QJsonObject& good) {
                // The first chunk arrives whole; the second is damaged three times.
                (void)i;
                return QJsonObject{{"status", "COMPLETED"}, {"output", damage(good)}};
            });
        // Goes in front of the three damaged answers, so the first chunk succeeds and the failures
        // all hit the second.
        worker.statusAnswers.push_front([](const QJsonObject& good) {
            return QJsonObject{{"status", "COMPLETED"}, {"output", good}};
        });
        EXPECT_EQ(failureOf([&] {
                      worker.reader().download("bass", "tok", "d", worker.file.size(), part.file.handle(),
                                               {});
                  }),
                  "Download service returned an invalid audio segment.");
        // After the first chunk 3,000,000 - 1,048,576 = 1,951,424 bytes remain, less than the
        // doubled chunk of 2,097,152, so all of it is asked for. Each failure halves the request,
        // to 975,712 and then 487,856, and the third ends the download.
        EXPECT_EQ(worker.counts, (std::vector<int64_t>{1'048'576, 1'951'424, 975'712, 487'856}));
        // The good first chunk stays for a later resume, and nothing from the damaged segments was
        // written.
        EXPECT_EQ(part.bytes(), worker.file.left(1'048'576));
    }
}

TEST(StemRangeReader, PollsOnASlowingScheduleUntilTheJobsDeadline)
{
    FakeWorker worker;
    worker.file = stemBytes(5000);
    // More answers than the schedule can use: about 63 polls fit before the deadline. Running out
    // would let the worker complete the job and hide the timeout.
    for (int i = 0; i < 200; ++i)
        worker.statusAnswers.push_back([](const QJsonObject&) {
            return QJsonObject{{"status", "IN_QUEUE"}};
        });
    EXPECT_EQ(failureOf([&] {
                  // Calls segment directly, so the result is that of a single job, without the
                  // retries that download adds.
                  worker.reader().segment(QJsonObject{{"offset", 0}, {"count", 5000}}, 0, 5000, 5000, {});
              }),
              "The download service took too long to return an audio segment.");
    ASSERT_GE(worker.pollTimes.size(), 6u);
    const std::vector<double> first(worker.pollTimes.begin(), worker.pollTimes.begin() + 6);
    // The waits are 0.25, 0.5 and 1 second, then 2 seconds each. All are exact in binary, so the
    // sums can be compared for equality. The polls go on at 1.75 + 2k, which puts the last two at
    // 119.75 and 121.75.
    EXPECT_EQ(first, (std::vector<double>{0.25, 0.75, 1.75, 3.75, 5.75, 7.75}));
    // The deadline is checked before each wait, so the last poll follows a check made
    // before 120 s had passed.
    EXPECT_LT(worker.pollTimes[worker.pollTimes.size() - 2], 120.0);
    EXPECT_GE(worker.pollTimes.back(), 120.0);
    EXPECT_LT(worker.pollTimes.back(), 122.0);
}

TEST(StemRangeReader, WorkerStatusesHttpStatusesAndFailedPollsFollowTheirRetryRules)
{
    struct Case {
        const char* name;
        std::function<void(FakeWorker&)> script;
        std::string failure;
        int jobs;
    };
    auto status = [](const char* text) {
        return [text](const QJsonObject&) { return QJsonObject{{"status", text}}; };
    };
    auto httpOnRun = [](int code) { return [code]() -> QJsonObject { throw StemReadError::http(code); }; };
    // Plays a connection lost during a poll, which says nothing about the job itself.
    auto failedPoll = [](const QJsonObject&) -> QJsonObject {
        throw CloudSession::urlError(CloudSession::UrlError::networkConnectionLost);
    };
    // The job count tells the retry rules apart where the failure text can't. Two lost polls leave
    // it at 1, since the same job is polled on, while a third gives up that job and starts another
    // for the same chunk. FAILED and 401 end the download after one job; TIMED_OUT, 429 and
    // malformed replies lead to a new one.
    const Case cases[] = {
        {"a timed-out job is asked for again",
         [&](FakeWorker& w) { w.statusAnswers = {status("TIMED_OUT")}; }, "(none)", 2},
        {"a failed job ends the download", [&](FakeWorker& w) { w.statusAnswers = {status("FAILED")}; },
         "Download service reported failed.", 1},
        {"429 twice, then served",
         [&](FakeWorker& w) {
             w.runAnswers = {httpOnRun(429), httpOnRun(429)};
         },
         "(none)", 3},
        {"401 at once", [&](FakeWorker& w) { w.runAnswers = {httpOnRun(401)}; },
         "Download service returned HTTP 401.", 1},
        {"two failed polls are borne",
         [&](FakeWorker& w) {
             w.statusAnswers = {failedPoll, failedPoll};
         },
         "(none)", 1},
        {"a third failed poll ends the job, not the chunk",
         [&](FakeWorker& w) {
             w.statusAnswers = {failedPoll, failedPoll, failedPoll};
         },
         "(none)", 2},
        {"a job id with a dot",
         [&](FakeWorker& w) { w.runAnswers = {[] {
                                  return QJsonObject{{"id", "a.b"}};
                              }}; }, "(none)", 2},
        {"a missing status",
         [&](FakeWorker& w) { w.statusAnswers = {[](const QJsonObject&) { return QJsonObject{}; }}; },
         "(none)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorker worker;
        worker.file = stemBytes(5000);
        // Queues the answers before the download starts. When they run out, the worker completes
        // jobs correctly, so "(none)" means the reader recovered.
        c.script(worker);
        PartFile part;
        EXPECT_EQ(failureOf([&] {
                      worker.reader().download("drums", "tok", "d", worker.file.size(), part.file.handle(),
                                               {});
                  }),
                  c.failure);
        EXPECT_EQ(worker.jobs, c.jobs);
    }
    // The waits between tries of one chunk: 0.5 s, then 1 s.
    FakeWorker worker;
    worker.file = stemBytes(5000);
    worker.runAnswers = {httpOnRun(503), httpOnRun(503)};
    PartFile part;
    worker.reader().download("drums", "tok", "d", worker.file.size(), part.file.handle(), {});
    // Just the first two sleeps are compared, because the third start succeeds and the waits after
    // it belong to polling.
    EXPECT_EQ(std::vector<double>(worker.sleeps.begin(), worker.sleeps.begin() + 2),
              (std::vector<double>{0.5, 1.0}));
}

TEST(StemRangeReader, AShortRemainderIsAskedForWholeAgainAfterAFailure)
{
    FakeWorker worker;
    worker.file = stemBytes(1'048'576 + 2'097'152 + 100'000);
    // Two good answers bring the reader to the last 100,000 bytes, and the third lets that job
    // time out.
    worker.statusAnswers = {[](const QJsonObject& good) {
                                return QJsonObject{{"status", "COMPLETED"}, {"output", good}};
                            },
                            [](const QJsonObject& good) {
                                return QJsonObject{{"status", "COMPLETED"}, {"output", good}};
                            },
                            [](const QJsonObject&) {
                                return QJsonObject{{"status", "TIMED_OUT"}};
                            }};
    PartFile part;
    worker.reader().download("other", "tok", "d", worker.file.size(), part.file.handle(), {});
    // The remainder is asked for again at its full 100,000 bytes. Compare the invalid segment
    // test, where a failed request of 1,951,424 was halved.
    EXPECT_EQ(worker.counts, (std::vector<int64_t>{1'048'576, 2'097'152, 100'000, 100'000}));
    EXPECT_EQ(part.bytes(), worker.file);
}

TEST(StemRangeReader, TheTransportSpeaksJsonWithABearerTokenAndJudgesTheReply)
{
    cloudtest::TestAuthority authority;
    ASSERT_TRUE(authority.ok());
    CloudSession::setAuthorityFile(authority.authorityFile());
    cloudtest::ScriptedServer server(&authority);
    ASSERT_TRUE(server.ok());
    // One reply per request, in order: a good object with an extra field that is ignored, a server
    // error, and valid JSON that is an array and not an object.
    server.plan({QJsonObject{{"status", 200}, {"body", R"({"id":"abc","extra":1})"}},
                 QJsonObject{{"status", 500}, {"body", "{}"}},
                 QJsonObject{{"status", 200}, {"body", "[1]"}}});
    const CloudSession session;
    const StemRangeReader::Request request =
        StemRangeReader::transport(session, server.url("/v2/qmdownloads"), "key-1");
    QJsonObject started;
    std::string failures;
    // The requests run one after another on a single thread, so the server's replies and the
    // joined failure texts have a fixed order.
    std::thread([&] {
        started = request("/run", QJsonObject{{"input", QJsonObject{{"count", 5}}}}, {});
        failures += failureOf([&] { request("/status/abc", std::nullopt, {}); }) + "|";
        failures += failureOf([&] { request("/status/abc", std::nullopt, {}); });
    }).join();
    EXPECT_EQ(started["id"].toString(), "abc");
    EXPECT_EQ(failures,
              "Download service returned HTTP 500.|Download service returned an invalid audio segment.");
    const QList<QJsonObject> seen = server.requests();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0]["method"].toString(), "POST");
    EXPECT_EQ(seen[0]["path"].toString(), "/v2/qmdownloads/run");
    EXPECT_EQ(seen[0]["headers"]["authorization"].toString(), "Bearer key-1");
    EXPECT_EQ(seen[0]["headers"]["content-type"].toString(), "application/json");
    // Without a body the request goes out as GET, while the one with a JSON body above was a POST.
    EXPECT_EQ(seen[1]["method"].toString(), "GET");
    EXPECT_EQ(seen[1]["path"].toString(), "/v2/qmdownloads/status/abc");
    // Clears the process-wide setting so that later tests start without this authority.
    CloudSession::setAuthorityFile({});
}

TEST(ServerlessApi, CallsTheEndpointWithTheApiKeyAndWantsAJsonObject)
{
    cloudtest::TestAuthority authority;
    ASSERT_TRUE(authority.ok());
    CloudSession::setAuthorityFile(authority.authorityFile());
    cloudtest::ScriptedServer server(&authority);
    ASSERT_TRUE(server.ok());
    // The third value replaces the base address of the job service, which sends the calls to the
    // local server. The storage host plays no part in them.
    const StemCloud cloud(CloudCredentials{"api-key", "AK", "SK"}, {"unused", "vol1234567", server.url("")});
    server.plan({QJsonObject{{"status", 200}, {"body", R"({"status":"IN_QUEUE"})"}},
                 QJsonObject{{"status", 401}, {"body", "{}"}}, QJsonObject{{"status", 200}, {"body", "[]"}}});
    QJsonObject reply;
    std::string failures;
    std::thread([&] {
        // No endpoint is named here, and the path checked below shows that the separation endpoint
        // is the default.
        reply = cloud.api("/run", QJsonObject{{"input", QJsonObject{}}});
        failures +=
            failureOf([&] { cloud.api("/health", std::nullopt, StemCloud::Endpoint::downloads); }) + "|";
        failures += failureOf([&] { cloud.api("/health", std::nullopt); });
    }).join();
    EXPECT_EQ(reply["status"].toString(), "IN_QUEUE");
    // The HTTP failure has the same wording as in the range reader's transport, but a reply that
    // isn't an object gets a text of its own.
    EXPECT_EQ(failures, "Download service returned HTTP 401.|Invalid RunPod response.");
    const QList<QJsonObject> seen = server.requests();
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[0]["path"].toString(), "/v2/qmseparation/run");
    EXPECT_EQ(seen[0]["headers"]["authorization"].toString(), "Bearer api-key");
    EXPECT_EQ(seen[1]["path"].toString(), "/v2/qmdownloads/health");
    CloudSession::setAuthorityFile({});

    // Without a base address the endpoint URLs take their built-in form, and that form must map
    // back to the same endpoint.
    const StemCloud deployed(CloudCredentials{}, {"h", "v"});
    EXPECT_EQ(StemCloud::endpointFromRawValue(deployed.endpointURL(StemCloud::Endpoint::downloads)),
              StemCloud::Endpoint::downloads);
    // The match is on the exact text, so even a trailing slash makes the address unknown.
    EXPECT_EQ(StemCloud::endpointFromRawValue(deployed.endpointURL(StemCloud::Endpoint::separation) + "/"),
              std::nullopt);
}

} // namespace
