/*
 * Runs whole separation jobs against a fake GPU server and checks what was sent, what the user is
 * told and which files are left. A job passes through warm-up, an upload encoded as FLAC, polling
 * until the stems arrive, and unpacking into the stage directory. The fixture stores the token,
 * address and pacing before each test, since a run depends on them, and the tests script the
 * server's replies first and then call runJob. The entries left in the stage show how far a failed
 * job got.
 */
#include "FakeGpuServer.h"
#include "separation/CloudFailure.h"
#include "separation/StemServer.h"
#include "support/AudioFixtures.h"
#include "support/MemorySecretStore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <sndfile.h>

#include <atomic>
#include <mutex>
#include <thread>

using Response = FakeGpuServer::Response;

namespace
{

// The order matters: it is the order in which the stems are unpacked and so of the notes.
const QStringList fourNames{"vocals", "bass", "drums", "other"};

QByteArray contents(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

class StemServerJob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().clear();
        StemServer::setPacing({std::chrono::milliseconds(20), {}});
        ASSERT_TRUE(StemServer::setToken(QStringLiteral("secret-token")));
        StemServer::setUrl(server.address());
        stage = work.path() + QStringLiteral("/stage");
        QDir().mkpath(stage);
        song = fixtures::write(work.path() + QStringLiteral("/song.wav"), fixtures::sine(440, 0.3));
        server.reply("POST", "/warmup", {200, "{}"});
    }
    // Pacing is shared by the whole process, so a test's values must not reach the next one.
    void TearDown() override { StemServer::setPacing({}); }

    // A ZIP of one short stem per name, Name.ext at the top level.
    QByteArray stemArchive(const QStringList& names, const QString& ext)
    {
        // The unpacked stems stay behind in zip-mp3 or zip-flac, where a test can compare them
        // with what the job delivered.
        return fixtures::stemArchive(song, work.path() + QStringLiteral("/zip-") + ext, names, ext);
    }

    QByteArray zip(const QString& folder, const QStringList& entries, const QStringList& options = {})
    {
        return fixtures::zip(work.path() + QStringLiteral("/out.zip"), folder, entries, options);
    }

    // Runs the job on a worker thread; the failure text, empty on success.
    QString runJob(const QString& format, const QStringList& names = fourNames, std::stop_token stop = {})
    {
        QString failure;
        const std::optional<QString> token = StemServer::token();
        fixtures::onWorker([&] {
            try {
                StemServer::run(
                    song, stage, format, QStringLiteral("best4"), names, token,
                    [this](const QString& text) {
                        std::lock_guard guard(notesLock);
                        notes.append(text);
                    },
                    stop);
            } catch (const AppError& error) {
                // The marker keeps a cancelled job apart from success, which is the empty text,
                // and from a failure with a message.
                failure = error.isCancellation() ? QStringLiteral("<cancelled>") : error.message();
            }
        });
        return failure;
    }

    QStringList stageEntries() const
    {
        // Hidden entries count, because a job's working files (.upload.flac, .stems.zip,
        // .unpacked) begin with a dot; sorting by name makes the list comparable.
        return QDir(stage).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    ScopedMemorySecretStore keyring;
    QTemporaryDir work;
    FakeGpuServer server;
    QString stage;
    QString song;
    std::mutex notesLock;
    QStringList notes;
};

} // namespace

TEST_F(StemServerJob, WavRoadUploadsPollsAndConvertsEveryStem)
{
    // The slash and the space put the encoding to work: unescaped, the id would split into two
    // path segments.
    server.reply("POST", "/jobs", {200, R"({"job": "a/b c"})"});
    // One reply for each poll: 202 means ask again, and 200 carries the archive and ends the
    // polling.
    server.sequence("GET", "/jobs/",
                    {{202, R"({"state": "starting"})"},
                     {202, R"({"state": "running"})"},
                     {202, R"({"state": "running"})"},
                     {200, stemArchive(fourNames, "flac"), "application/zip"}});

    ASSERT_EQ(runJob("wav"), QString());

    // Each of the two running replies makes its own note, so Separating stands twice.
    EXPECT_EQ(notes,
              (QStringList{"Starting a GPU and preparing the song…", "Uploading to your GPU server…",
                           "Waiting for a GPU to start on your server…", "Separating on your GPU server…",
                           "Separating on your GPU server…", "Downloading the stems…", "Unpacking Vocals…",
                           "Unpacking Bass…", "Unpacking Drums…", "Unpacking Other…"}));
    EXPECT_EQ(stageEntries(), (QStringList{"Bass.wav", "Drums.wav", "Other.wav", "Vocals.wav"}))
        << "the upload, archive and unpack folder are gone";
    for (const QString& file : stageEntries()) {
        // libsndfile wants the format field zero when opening for reading, which the empty braces
        // see to.
        SF_INFO info{};
        SNDFILE* sound = sf_open(QFile::encodeName(stage + u'/' + file).constData(), SFM_READ, &info);
        ASSERT_NE(sound, nullptr) << file.toStdString();
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << "32-bit float WAV";
        EXPECT_GT(info.frames, 0);
        sf_close(sound);
    }

    const auto jobs = server.requests("POST", "/jobs");
    ASSERT_EQ(jobs.size(), 1);
    // The job is asked for WAV, but the server is asked for FLAC; the conversion to WAV happens on
    // this side.
    EXPECT_EQ(jobs[0].target, "/jobs?layout=best4&format=flac");
    EXPECT_EQ(jobs[0].headers.value("content-type"), "audio/flac");
    EXPECT_EQ(jobs[0].headers.value("authorization"), "Bearer secret-token");
    EXPECT_TRUE(jobs[0].body.startsWith("fLaC")) << "the song goes up as FLAC";
    const auto polls = server.requests("GET", "/jobs/");
    ASSERT_EQ(polls.size(), 4);
    EXPECT_EQ(polls[0].path, "/jobs/a%2Fb%20c") << "the id is one path segment";
    EXPECT_EQ(polls[0].headers.value("authorization"), "Bearer secret-token");
    EXPECT_EQ(server.requests("POST", "/warmup").size(), 1);
    EXPECT_TRUE(server.requests("DELETE", "/").isEmpty());
    EXPECT_EQ(StemServer::startupProgress(), std::nullopt);
}

TEST_F(StemServerJob, Mp3RoadMovesTheStemsUnchanged)
{
    const QByteArray archive = stemArchive(fourNames, "mp3");
    server.reply("POST", "/jobs", {200, R"({"job": 42})"});
    server.reply("GET", "/jobs/", {200, archive, "application/zip"});

    ASSERT_EQ(runJob("mp3"), QString());

    EXPECT_EQ(server.requests("POST", "/jobs")[0].target, "/jobs?layout=best4&format=mp3");
    EXPECT_EQ(server.requests("GET", "/jobs/")[0].path, "/jobs/42") << "a numeric id is taken as its text";
    EXPECT_EQ(notes.filter("Unpacking").size(), 0);
    EXPECT_EQ(stageEntries(), (QStringList{"Bass.mp3", "Drums.mp3", "Other.mp3", "Vocals.mp3"}));
    // Equal bytes show that the MP3 road does not decode or encode again.
    EXPECT_EQ(contents(stage + "/Vocals.mp3"), contents(work.path() + "/zip-mp3/Vocals.mp3"));
}

TEST_F(StemServerJob, WarmUpStopsTheRunOnlyWhenTheTokenIsRefused)
{
    struct Case {
        Response warmUp;
        QString failure; // empty: the run goes on
    };
    // A dropped connection, a 500 or a 404 during warm-up does not end the run, since the job
    // itself may still succeed. A 401 does end it, and so does a 402, whose detail text becomes
    // the failure.
    const Case cases[] = {
        {FakeGpuServer::hangUp(), {}},
        {{500, "overloaded"}, {}},
        {{404, ""}, {}},
        {{401, ""}, "The GPU server refused the access token. Check it in the GPU server settings."},
        {{402, R"({"detail": "Your GPU credit is used up."})"}, "Your GPU credit is used up."},
    };
    const QByteArray archive = stemArchive({"vocals"}, "mp3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warmUp.status);
        FakeGpuServer fresh;
        StemServer::setUrl(fresh.address());
        fresh.reply("POST", "/warmup", c.warmUp);
        fresh.reply("POST", "/jobs", {200, R"({"job": "j1"})"});
        fresh.reply("GET", "/jobs/", {200, archive});
        // A stem left by an earlier case would let the check for Vocals.mp3 pass without a new
        // one.
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);

        EXPECT_EQ(runJob("mp3", {"vocals"}), c.failure);
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(QFile::exists(stage + "/Vocals.mp3"));
        } else {
            EXPECT_TRUE(fresh.requests("POST", "/jobs").isEmpty());
            EXPECT_TRUE(QFile::exists(stage + "/.upload.flac")) << "the encoding finished and the file stays";
        }
    }
}

TEST_F(StemServerJob, JobRepliesThatAreNotAnAcceptedJob)
{
    struct Case {
        Response reply;
        QString failure;
    };
    // A detail text in a JSON body wins over the status. Otherwise the trimmed body follows the
    // status, so a padded "disk full" gives Server error 500: disk full, and a blank one leaves
    // the number alone; 401 has a sentence of its own. With status 200 the body must be a JSON
    // object whose job is a usable id: true, an empty string and a missing field are refused.
    const Case cases[] = {
        {{401, ""}, "The GPU server refused the access token. Check it in the GPU server settings."},
        {{401, R"({"detail": "Token expired."})"}, "Token expired."},
        // Statuses the network layer files as protocol or proxy faults are answers too.
        {{400, R"({"detail": "That layout needs a newer model."})"}, "That layout needs a newer model."},
        {{400, ""}, "Server error 400."},
        {{407, R"({"detail": "Proxy says no."})"}, "Proxy says no."},
        {{418, "teapot"}, "Server error 418: teapot"},
        {{500, "  disk full \n"}, "Server error 500: disk full"},
        {{503, " \n "}, "Server error 503."},
        {{200, "<html>busy</html>"}, "The server sent an unexpected reply: <html>busy</html>"},
        {{200, "[1, 2]"}, "The server sent an unexpected reply: [1, 2]"},
        {{200, R"({"job": true})"}, "The server did not return a job id."},
        {{200, R"({"job": ""})"}, "The server did not return a job id."},
        {{200, R"({"id": "x"})"}, "The server did not return a job id."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.toStdString());
        server.reply("POST", "/jobs", c.reply);
        EXPECT_EQ(runJob("mp3"), c.failure);
        EXPECT_TRUE(QFile::exists(stage + "/.upload.flac"));
    }
    EXPECT_TRUE(server.requests("GET", "/jobs/").isEmpty());
    EXPECT_TRUE(server.requests("DELETE", "/").isEmpty());
}

TEST_F(StemServerJob, RedirectsNeverTakeTheTokenToAnotherServer)
{
    FakeGpuServer elsewhere;
    elsewhere.reply("POST", "/jobs", {200, R"({"job": "j1"})"});
    // A 307 asks the client to repeat the same method and body at the new address, so following it
    // could hand over both the song and the token.
    Response away{307, {}};
    away.location = elsewhere.address().toUtf8() + "/jobs?layout=best4&format=mp3";
    server.reply("POST", "/jobs", away);

    EXPECT_TRUE(runJob("mp3").startsWith("Could not reach your GPU server. "));
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(StemServerJob, PollFailuresAndIncompleteArchives)
{
    const QString folder = work.path() + "/odd";
    QDir().mkpath(folder);
    QFile::copy(song, folder + "/Vocals.mp3");
    // Becomes the archive's link entry: were it followed, a file from outside the archive would
    // end up as the Bass stem.
    QFile::link("/etc/hostname", folder + "/Bass.mp3");
    const QByteArray withLink = zip(folder, {"Vocals.mp3", "Bass.mp3"});
    // The substitution renames the entry as it is packed, so Vocals.mp3 goes in as ../Bass.mp3 and
    // points out of the folder it is unpacked in.
    const QByteArray withParent = zip(folder, {"Vocals.mp3"}, {"-s", ",^Vocals,../Bass,"});

    struct Case {
        const char* name;
        Response poll;
        QString failure;
        QStringList left; // stage entries afterwards
    };
    // What is left tells how far the job got. After a poll error even the upload is gone; an
    // archive that will not unpack stays with its folder. Stems are moved in the order asked for,
    // so with Bass missing or a link, Vocals.mp3 is already in place and stays, and Drums is not
    // reached.
    const Case cases[] = {
        {"server error", {500, "GPU fell over"}, "Server error 500: GPU fell over", {}},
        {"gone", {404, R"({"detail": "No such job."})"}, "No such job.", {}},
        {"bad request", {400, R"({"detail": "Job id malformed."})"}, "Job id malformed.", {}},
        {"refused",
         {401, ""},
         "The GPU server refused the access token. Check it in the GPU server settings.",
         {}},
        {"not a zip",
         {200, "this is not an archive"},
         "Could not open the stems the server sent.",
         {".stems.zip", ".unpacked"}},
        {"missing stem",
         {200, stemArchive({"vocals", "drums"}, "mp3")},
         "The server did not return a Bass stem.",
         {"Vocals.mp3"}},
        {"link entry", {200, withLink}, "Could not open the stems the server sent.", {"Vocals.mp3"}},
        {"parent entry",
         {200, withParent},
         "Could not open the stems the server sent.",
         {".stems.zip", ".unpacked"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        server.reply("POST", "/jobs", {200, R"({"job": "j1"})"});
        server.reply("GET", "/jobs/", c.poll);
        EXPECT_EQ(runJob("mp3", {"vocals", "bass", "drums"}), c.failure);
        EXPECT_EQ(stageEntries(), c.left);
        // From the stage, ../Bass.mp3 would land here; from .unpacked it would land in the stage,
        // where the list above would show it.
        EXPECT_FALSE(QFile::exists(work.path() + "/Bass.mp3")) << "nothing is written outside the stage";
    }
    EXPECT_TRUE(server.requests("DELETE", "/").isEmpty()) << "a failed job is never deleted";
    EXPECT_EQ(StemServer::startupProgress(), std::nullopt);
}

TEST_F(StemServerJob, CancelWhilePollingSendsExactlyOneDelete)
{
    struct Case {
        const char* name;
        Response poll;
    };
    const Case cases[] = {
        {"between polls", {202, R"({"state": "running"})"}},
        {"during a poll", FakeGpuServer::silence()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGpuServer fresh;
        StemServer::setUrl(fresh.address());
        // With 30 seconds between polls, the run can end soon only if the stop request breaks into
        // the wait, and a second poll cannot slip in.
        StemServer::setPacing({std::chrono::seconds(30), {}});
        fresh.reply("POST", "/warmup", {200, "{}"});
        fresh.reply("POST", "/jobs", {200, R"({"job": "job 7"})"});
        // Counted in the server's handler and read by the canceller thread, hence atomic.
        std::atomic<int> polls = 0;
        fresh.route("GET", "/jobs/", [&](const FakeGpuServer::Request&) {
            ++polls;
            return c.poll;
        });
        fresh.reply("DELETE", "/jobs/", {200, "{}"});

        std::stop_source stop;
        std::thread canceller([&] {
            while (polls == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Gives the running reply time to get back, so that in the first case the stop falls
            // in the pause between polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop.request_stop();
        });
        EXPECT_EQ(runJob("mp3", fourNames, stop.get_token()), "<cancelled>");
        canceller.join();
        EXPECT_EQ(polls, 1);
        fixtures::expectOneCancel(fresh, "/jobs/job%207", "Bearer secret-token");
    }
}

TEST_F(StemServerJob, CancelDuringTheUploadSendsNoDelete)
{
    std::atomic<bool> uploaded = false;
    server.route("POST", "/jobs", [&](const FakeGpuServer::Request&) {
        uploaded = true;
        // No answer means no job id, so the client has nothing it could name in a DELETE.
        return FakeGpuServer::silence();
    });
    std::stop_source stop;
    std::thread canceller([&] {
        while (!uploaded)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.request_stop();
    });
    EXPECT_EQ(runJob("mp3", fourNames, stop.get_token()), "<cancelled>");
    canceller.join();
    // Room for a stray DELETE to arrive before its absence is checked.
    QTest::qWait(100);
    EXPECT_TRUE(server.requests("DELETE", "/").isEmpty());
    EXPECT_TRUE(QFile::exists(stage + "/.upload.flac"));
}
