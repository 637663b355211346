/*
 * Exercises the helpers behind the cloud separation: running a child process, encoding a song for
 * upload, reading JSON replies, downloading a result and shortening text. Small shell scripts
 * stand in for the external tools, and a fake server answers the downloads, so each outcome can be
 * produced on demand. Tests that stop a running tool first wait for a marker file the script
 * creates, then request the stop, and join the thread before they read its result. Failures are
 * compared by their exact detail text.
 */
#include "separation/CloudTools.h"
#include "FakeGpuServer.h"
#include "platform/AppPaths.h"
#include "platform/AudioFile.h"
#include "platform/MediaConverter.h"
#include "separation/CloudFailure.h"
#include "support/AudioFixtures.h"
#include "support/FakeTools.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace
{

using namespace std::chrono_literals;

TEST(CloudToolsRun, MergesBothStreamsAndKeepsBadBytesAsReplacementCharacters)
{
    QTemporaryDir dir;
    // `cat` would wait forever on an inherited terminal or pipe: standard input must be empty.
    const QString tool = fixtures::writeScript(dir.filePath("tool"), "cat\n"
                                                                     "printf 'out\\n'\n"
                                                                     "printf 'err\\n' >&2\n"
                                                                     "printf '\\377\\376bad\\n'\n"
                                                                     "exit 1");
    const auto result = CloudTools::run(tool, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.signalled);
    // The bytes 377 and 376 (octal) can't occur in UTF-8, and each becomes one replacement
    // character instead of ending or emptying the output. The text from standard error sits where
    // it was written, between the two lines from standard output.
    EXPECT_EQ(result.output, QStringLiteral("out\nerr\n\uFFFD\uFFFDbad\n"));
}

TEST(CloudToolsRun, PassesArgumentsVerbatimAndReadsLargeOutputWhileRunning)
{
    QTemporaryDir dir;
    // 1 MB of output is far more than a pipe buffer holds: the child would stall if
    // nobody read while it runs.
    const QString tool =
        fixtures::writeScript(dir.filePath("tool"), "printf '%s|' \"$@\"\n"
                                                    "head -c 1000000 /dev/zero | tr '\\0' x");
    // The arguments hold a space, an empty string and shell characters; the script's printf
    // repeats its format for each one, so a lost, split or expanded argument would change the
    // output.
    const auto result = CloudTools::run(tool, {"two words", "", "$HOME;*"});
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.output.startsWith(QStringLiteral("two words||$HOME;*|xxx")));
    // The 19 extra characters are the arguments with their bars: 10 for "two words|", 1 for the
    // empty one and 8 for "$HOME;*|".
    EXPECT_EQ(result.output.size(), 1000000 + 19);
}

TEST(CloudToolsRun, AChildKilledBySignalIsAFailure)
{
    QTemporaryDir dir;
    // $$ is the shell's own process id, so the script ends itself by signal and never reaches an
    // ordinary exit.
    const QString tool = fixtures::writeScript(dir.filePath("tool"), "kill -TERM $$");
    const auto result = CloudTools::run(tool, {});
    EXPECT_TRUE(result.signalled);
    // For a signalled child, status holds the signal number rather than an exit code.
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_FALSE(result.succeeded());
}

TEST(CloudToolsRun, ALaunchFailureIsThrown)
{
    QTemporaryDir dir;
    EXPECT_THROW(CloudTools::run(dir.filePath("no-such-tool"), {}), AppError);
    // A file that exists but was created without the execute bit must fail in the same way as a
    // missing one.
    QFile notExecutable(dir.filePath("plain"));
    ASSERT_TRUE(notExecutable.open(QIODevice::WriteOnly));
    notExecutable.close();
    EXPECT_THROW(CloudTools::run(notExecutable.fileName(), {}), AppError);
}

TEST(CloudToolsRun, StopEndsTheChildAndWhatItStarted)
{
    QTemporaryDir dir;
    const QString started = dir.filePath("started");
    // The script writes the id of its background sleep before it creates the started file, so once
    // that file is there the id can be read. It then waits, which keeps the tool itself running
    // until the stop.
    const QString tool = fixtures::writeScript(dir.filePath("tool"),
                                               "sleep 30 &\necho $! > '" + dir.filePath("worker").toUtf8() +
                                                   "'\ntouch '" + started.toUtf8() + "'\nwait");
    std::stop_source stop;
    // Written by the runner thread and read only after join(), so it needs no lock.
    CloudTools::RunResult result;
    std::thread runner([&] { result = CloudTools::run(tool, {}, stop.get_token()); });
    ASSERT_TRUE(fixtures::waitForFile(started));
    stop.request_stop();
    runner.join();
    EXPECT_FALSE(result.succeeded());

    // Ending the shell alone would leave its sleep running for up to 30 seconds, so the background
    // process is checked separately.
    const int worker = fixtures::readPid(dir.filePath("worker"));
    ASSERT_GT(worker, 0);
    EXPECT_TRUE(fixtures::waitUntilGone(worker)) << "the worker the tool started outlived the stop";
}

TEST(CloudToolsRun, AStopRequestedBeforeTheStartEndsTheChildAtOnce)
{
    QTemporaryDir dir;
    const QString tool = fixtures::writeScript(dir.filePath("tool"), "sleep 30");
    std::stop_source stop;
    stop.request_stop();
    const auto started = std::chrono::steady_clock::now();
    const auto result = CloudTools::run(tool, {}, stop.get_token());
    EXPECT_FALSE(result.succeeded());
    // The script sleeps for 30 seconds, so finishing in under 20 shows that the stop ended it,
    // with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Points the tools directory at an empty temporary folder, so encoding falls back to the system
// converter until a test puts its own ffmpeg script there.
class EncodeFLAC : public ::testing::Test
{
protected:
    void SetUp() override { AppPaths::setToolsDirectory(tools.path()); }
    void TearDown() override
    {
        // Both settings outlive the fixture object, so they are reset here; otherwise later tests
        // would look for tools in a deleted folder.
        AppPaths::setToolsDirectory({});
        MediaConverter::setSystemPath({});
    }
    QString fakeConverter(const QByteArray& body)
    {
        return fixtures::writeScript(tools.filePath("ffmpeg"), body);
    }

    QTemporaryDir tools;
    QTemporaryDir work;
};

TEST_F(EncodeFLAC, MakesStereo44100Hz24BitFlacWithTheSystemConverter)
{
    // The source is mono at 48000 Hz, so both the channel count and the sample rate have to be
    // converted for the checks below to pass.
    const QString source = fixtures::write(work.filePath("song.wav"), fixtures::sine(440, 0.5, 48000, 1));
    const QString output = work.filePath(".upload.flac");
    CloudTools::encodeFLAC(source, output);
    auto flac = AudioFile::openForReading(output);
    EXPECT_EQ(flac.channels(), 2);
    EXPECT_EQ(flac.sampleRate(), 44100);
    EXPECT_EQ(flac.sampleFormat(), AudioFile::SampleFormat::pcm24);
    EXPECT_NEAR(flac.durationSeconds(), 0.5, 0.01);
}

TEST_F(EncodeFLAC, PrefersTheShippedConverterAndPassesTheFullArgumentList)
{
    const QString arguments = work.filePath("arguments");
    // Writes one argument per line, then creates an empty file at argument 21, the output path.
    // Without that file encodeFLAC would report a failure even though the script exits with 0.
    fakeConverter("printf '%s\\n' \"$@\" > '" + arguments.toUtf8() + "'\n: > \"${21}\"");
    CloudTools::encodeFLAC("/in/song.mp3", work.filePath("out.flac"));
    QFile file(arguments);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The order matters: the script finds the output path by position, so adding or removing an
    // option means changing its ${21} too. FLAC takes 24-bit audio from ffmpeg in 32-bit samples,
    // hence s32 together with 24 raw bits.
    const QStringList expected = {"-nostdin",
                                  "-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-i",
                                  "/in/song.mp3",
                                  "-map",
                                  "0:a:0",
                                  "-vn",
                                  "-ac",
                                  "2",
                                  "-ar",
                                  "44100",
                                  "-c:a",
                                  "flac",
                                  "-sample_fmt",
                                  "s32",
                                  "-bits_per_raw_sample",
                                  "24",
                                  work.filePath("out.flac")};
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), expected);
}

TEST_F(EncodeFLAC, ConverterFailuresCarryItsTrimmedOutput)
{
    const QString longLine(400, QLatin1Char('e'));
    struct Case {
        const char* name;
        QByteArray body;
        QString detail;
    };
    // The converter's output is trimmed and cut to 300 characters, so 300 of the 400 letters
    // remain. With no output the detail ends in the space after the full stop. An exit status of 0
    // doesn't count as success unless the output file exists.
    const Case cases[] = {
        {"silent failure", "exit 1", "Could not prepare the upload. "},
        {"error text", "printf '\\n  Invalid data found\\n\\n' >&2\nexit 1",
         "Could not prepare the upload. Invalid data found"},
        {"long error", "printf '" + longLine.toUtf8() + "' >&2\nexit 1",
         "Could not prepare the upload. " + longLine.left(300)},
        {"success without a file", "echo done\nexit 0", "Could not prepare the upload. done"},
        {"killed", "kill -TERM $$", "Could not prepare the upload. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same script, so exactly one fake converter is in place at a
        // time.
        fakeConverter(c.body);
        try {
            CloudTools::encodeFLAC(work.filePath("song.wav"), work.filePath("never.flac"));
            // Reached only when nothing was thrown; a missing exception would otherwise pass
            // unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const CloudFailure& failure) {
            EXPECT_EQ(failure.detail(), c.detail);
        }
    }
}

TEST_F(EncodeFLAC, AMissingConverterIsNamed)
{
    // The tools directory is empty here, so with the system path pointing nowhere neither place
    // offers a converter.
    MediaConverter::setSystemPath(work.filePath("no-ffmpeg"));
    try {
        CloudTools::encodeFLAC(work.filePath("song.wav"), work.filePath("out.flac"));
        ADD_FAILURE() << "no failure";
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.detail(),
                  QStringLiteral("The bundled audio tool (ffmpeg) is missing. Please reinstall Quillmarsh."));
    }
    // A file without the execute bit is not a converter either.
    QFile plain(tools.filePath("ffmpeg"));
    // Opening for writing creates the file, without the execute bit. The system path set above
    // still leads nowhere, so there is nothing to fall back on.
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_FALSE(CloudTools::ffmpeg().has_value());
}

TEST_F(EncodeFLAC, StoppingEndsWithTheCancellationNotAFailureText)
{
    const QString started = work.filePath("started");
    // The script would end with status 1, an ordinary converter failure, so the check below can
    // tell a cancellation from that.
    fakeConverter("touch '" + started.toUtf8() + "'\nsleep 30\nexit 1");
    std::stop_source stop;
    std::optional<AppError> error;
    // The error is caught inside the thread, because an exception that leaves a thread function
    // ends the whole program. It is handed over through error, which is read after join().
    std::thread runner([&] {
        try {
            CloudTools::encodeFLAC(work.filePath("song.wav"), work.filePath("out.flac"), stop.get_token());
        } catch (const AppError& e) {
            error = e;
        }
    });
    ASSERT_TRUE(fixtures::waitForFile(started));
    stop.request_stop();
    runner.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->isCancellation()) << error->message().toStdString();
}

TEST(CloudToolsJson, RepliesThatAreNotAnObjectFailWithTheirStart)
{
    const QString notJson(500, QLatin1Char('z'));
    struct Case {
        QByteArray reply;
        QString detail;
    };
    // Replies are trimmed first, so one made of white space counts as empty, and at most 200
    // characters are quoted. Valid JSON that isn't an object, such as a list or a string, is
    // refused just like text that breaks off.
    const Case cases[] = {
        {" \n\t \r\n", "Bad reply: empty reply."},
        {"", "Bad reply: empty reply."},
        {notJson.toUtf8(), "Bad reply: " + notJson.left(200)},
        {"  [1, 2]\n", "Bad reply: [1, 2]"},
        {"\"text\"", "Bad reply: \"text\""},
        {"{\"job\": ", "Bad reply: {\"job\":"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.toStdString());
        try {
            CloudTools::json(c.reply, QStringLiteral("Bad reply"));
            ADD_FAILURE() << "parsed";
        } catch (const CloudFailure& failure) {
            EXPECT_EQ(failure.detail(), c.detail);
        }
    }
    EXPECT_EQ(CloudTools::json("{\"job\":\"abc\"}", "Bad reply").value("job").toString(), "abc");
}

TEST(CloudToolsJson, KeyPathLookups)
{
    // 9007199254740993 is 2^53 + 1, which a double can't hold exactly. Its text form below comes
    // out right only if the integer isn't passed through a double on the way.
    const QJsonObject reply = CloudTools::json(R"({"job": "j1", "count": 3, "big": 9007199254740993,
        "ratio": 0.25, "whole": 42.0, "done": true, "off": false, "nested": {"inner": {"id": 7}},
        "list": [1], "nothing": null, "yes": "true", "one": "1", "spelled": "2.5", "loose": " 2"})",
                                               "Bad reply");
    struct Case {
        QStringList path;
        std::optional<QString> string;
        std::optional<double> number;
        bool flag;
    };
    // Numbers also read as text, with 42.0 giving "42", but booleans don't. As numbers, booleans
    // give 1 or 0 and text must be numeric without a leading space. A flag is set by true, by the
    // non-zero numbers here and by the texts "true" and "1", but not by "2.5". A path that is
    // missing or leads through something other than an object gives nothing, or false for a flag.
    const Case cases[] = {
        {{"job"}, "j1", std::nullopt, false},
        {{"count"}, "3", 3.0, true},
        {{"big"}, "9007199254740993", 9007199254740993.0, true},
        {{"ratio"}, "0.25", 0.25, true},
        {{"whole"}, "42", 42.0, true},
        {{"done"}, std::nullopt, 1.0, true},
        {{"off"}, std::nullopt, 0.0, false},
        {{"nested", "inner", "id"}, "7", 7.0, true},
        {{"nested", "missing", "id"}, std::nullopt, std::nullopt, false},
        {{"job", "deeper"}, std::nullopt, std::nullopt, false},
        {{"list"}, std::nullopt, std::nullopt, false},
        {{"nothing"}, std::nullopt, std::nullopt, false},
        {{"missing"}, std::nullopt, std::nullopt, false},
        {{"yes"}, "true", std::nullopt, true},
        {{"one"}, "1", 1.0, true},
        {{"spelled"}, "2.5", 2.5, false},
        {{"loose"}, " 2", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.join('.').toStdString());
        EXPECT_EQ(CloudTools::string(reply, c.path), c.string);
        EXPECT_EQ(CloudTools::number(reply, c.path), c.number);
        EXPECT_EQ(CloudTools::flag(reply, c.path), c.flag);
    }
    // An empty path means the value itself, which need not be an object.
    EXPECT_EQ(CloudTools::string(QJsonValue("plain"), {}), QStringLiteral("plain"));
    EXPECT_EQ(CloudTools::value(reply, {"nested", "inner"}).toObject().value("id").toInt(), 7);
}

TEST(CloudToolsDownload, ReplacesTheDestinationOnlyWithASuccessfulReply)
{
    FakeGpuServer server;
    server.reply("GET", "/stem", {200, "new bytes", "audio/mpeg"});
    server.reply("GET", "/gone", {404, R"({"detail": "No such stem."})"});
    server.reply("GET", "/refused", {400, R"({"detail": "Bad range."})"});
    server.reply("GET", "/broken", FakeGpuServer::hangUp());
    QTemporaryDir dir;
    const QString destination = dir.filePath("Vocals.mp3");
    const QUrl base(server.address());

    // Goes to the address that succeeds, while its case below names /gone as the source. Success
    // there proves that the given request is sent instead of one built from the source.
    ServerExchange::Request signedRequest;
    signedRequest.url = base.resolved(QUrl("/stem"));
    signedRequest.headers = {{"Authorization", "Bearer t"}};

    struct Case {
        const char* name;
        QUrl source;
        std::optional<ServerExchange::Request> request;
        QString failure; // empty: success; "<transfer>" for a failure of the transfer itself
    };
    // A reply other than success is reported by its status alone, without the server's detail
    // text. A source that isn't HTTP has no status and shows 0, and a connection that breaks off
    // fails as a transfer error.
    const Case cases[] = {
        {"success", base.resolved(QUrl("/stem")), std::nullopt, {}},
        {"not found", base.resolved(QUrl("/gone")), std::nullopt, "Download failed (404)."},
        {"refused", base.resolved(QUrl("/refused")), std::nullopt, "Download failed (400)."},
        {"broken off", base.resolved(QUrl("/broken")), std::nullopt, "<transfer>"},
        {"not http", QUrl::fromLocalFile(dir.filePath("elsewhere")), std::nullopt, "Download failed (0)."},
        {"the request wins", base.resolved(QUrl("/gone")), signedRequest, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Every case starts from a destination holding "old", so an earlier success can't hide
            // a later failure to replace or keep it.
            QFile old(destination);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
            old.write("old");
        }
        // Stays empty on success, which is also how the table marks a case that should succeed.
        QString failure;
        fixtures::onWorker([&] {
            try {
                CloudTools::download(c.source, destination, c.request);
            } catch (const CloudFailure& error) {
                failure = error.detail();
            } catch (const AppError& error) {
                failure =
                    error.isCancellation() ? QStringLiteral("<cancelled>") : QStringLiteral("<transfer>");
            }
        });
        EXPECT_EQ(failure, c.failure);
        QFile result(destination);
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        EXPECT_EQ(result.readAll(), c.failure.isEmpty() ? QByteArray("new bytes") : QByteArray("old"));
        // Hidden files are listed too, so a partial download under a dotted name would be found.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Vocals.mp3"})
            << "nothing is left beside the destination";
    }
    const auto signedRequests = server.requests("GET", "/stem");
    // Two cases reach /stem: the plain success and the one with its own request. The second entry
    // is therefore the signed one, and the size has to be asserted before it is indexed.
    ASSERT_EQ(signedRequests.size(), 2);
    EXPECT_EQ(signedRequests[1].headers.value("authorization"), "Bearer t");
}

TEST(CloudToolsText, LeadingNeverSplitsACharacter)
{
    const QString accented = QStringLiteral("e\u0301"); // e + combining acute
    const QString emoji = QStringLiteral("\U0001F3B8"); // one character, two UTF-16 units
    // The limit counts whole characters, not UTF-16 units: two accented letters are four units and
    // one emoji is two, yet they count as 2 and 1. Cutting by units would drop an accent or leave
    // half an emoji.
    EXPECT_EQ(CloudTools::leading(accented + accented + "x", 2), accented + accented);
    EXPECT_EQ(CloudTools::leading(emoji + emoji, 1), emoji);
    EXPECT_EQ(CloudTools::leading("abc", 10), "abc");
    EXPECT_EQ(CloudTools::leading("", 3), "");
}

} // namespace
