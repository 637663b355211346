#include "separation/EngineProcess.h"
#include "platform/AppError.h"
#include "platform/AppPaths.h"
#include "separation/CloudFailure.h"
#include "separation/Leftovers.h"
#include "support/FakeTools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <thread>

namespace
{

class EngineRun : public ::testing::Test
{
protected:
    // Writes the fake engine and runs it with the usual five arguments.
    void runScript(const QByteArray& body)
    {
        const QString script = fixtures::writeScript(tools.filePath("start-local-stems.sh"), body);
        engine.runEngine(script, {"/in/song.wav", stage(), "mp3", "/models", "best4"}, stage());
    }
    // The failure text of a run that must fail.
    QString failureOf(const QByteArray& body)
    {
        try {
            runScript(body);
        } catch (const CloudFailure& failure) {
            return failure.detail();
        }
        ADD_FAILURE() << "the run did not fail with a CloudFailure";
        return {};
    }
    QString stage() const { return stageDir.path(); }
    QString logPath() const { return stageDir.filePath(".engine.log"); }
    QByteArray log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir tools;
    QTemporaryDir stageDir;
    EngineProcess engine;
};

TEST_F(EngineRun, SuccessPassesTheArgumentsInOrderAndLeavesNoLog)
{
    const QString seen = tools.filePath("seen");
    runScript("printf '%s\\n' \"$0\" \"$@\" > '" + seen.toUtf8() +
              "'\necho progress\necho warning >&2\nexit 0");
    QFile file(seen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts),
              QStringList({tools.filePath("start-local-stems.sh"), "/in/song.wav", stage(), "mp3", "/models",
                           "best4"}));
    EXPECT_FALSE(QFile::exists(logPath()));
}

TEST_F(EngineRun, AFailedRunReportsTheLastNonEmptyLineOfItsLog)
{
    const QByteArray longLine(800, 'L');
    struct Case {
        const char* name;
        QByteArray body;
        QString text;
    };
    const Case cases[] = {
        {"trailing empty lines", "printf 'working\\nboom\\n\\n\\n'\nexit 2", "boom"},
        {"standard error last", "echo out\necho 'no model' >&2\nexit 1", "no model"},
        {"silent", "exit 3", "Engine exited with code 3"},
        {"only line breaks", "printf '\\n\\r\\n\\n'\nexit 4", "Engine exited with code 4"},
        {"a line of blanks counts", "printf 'boom\\n   \\n'\nexit 1", "   "},
        {"carriage returns and separators", "printf 'a\\rb\\342\\200\\250c\\r\\n'\nexit 1", "c"},
        {"bad bytes", "printf 'bad \\377 end\\n'\nexit 1", QStringLiteral("bad \uFFFD end")},
        {"long line", "printf '" + longLine + "\\n'\nexit 1", QString(500, QLatin1Char('L'))},
        // Killed from outside: its last line is progress, not a reason.
        {"killed, not stopped", "echo 'Separating with the spectral separator (4 stems).'\nkill -KILL $$",
         "The local engine ended unexpectedly."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.body), c.text);
        EXPECT_TRUE(QFile::exists(logPath())) << "a failed run keeps its log";
    }
}

TEST_F(EngineRun, OnlyTheLast8192BytesAreSearched)
{
    // "early\n", 5000 × "é" (10,000 bytes), 8000 × "c", "\n": 18,007 bytes. The last
    // 8192 bytes begin in the middle of an "é", whose broken half decodes to one
    // replacement character.
    const QString text = failureOf("printf 'early\\n'\n"
                                   "i=0; while [ $i -lt 5000 ]; do printf '\\303\\251'; i=$((i+1)); done\n"
                                   "head -c 8000 /dev/zero | tr '\\0' c\n"
                                   "printf '\\n'\nexit 1");
    EXPECT_EQ(log().size(), 18007);
    EXPECT_EQ(text, QStringLiteral("\uFFFD") + QString(95, QChar(0xE9)) + QString(404, QLatin1Char('c')));
}

TEST_F(EngineRun, StopEndsTheWholeEngineAndReportsTheCancelWhateverItsStatus)
{
    // The engine leaves a worker in the background and exits 0 on SIGTERM: the stop
    // must still reach the worker and still read as a cancel.
    const QString started = tools.filePath("started");
    const QString worker = tools.filePath("worker");
    std::optional<AppError> error;
    std::thread runner([&] {
        try {
            runScript("trap 'exit 0' TERM\nsleep 30 &\necho $! > '" + worker.toUtf8() +
                      "'\necho started\ntouch '" + started.toUtf8() + "'\nwait");
        } catch (const AppError& e) {
            error = e;
        }
    });
    ASSERT_TRUE(fixtures::waitForFile(started));
    engine.terminate();
    engine.terminate(); // repeated calls are harmless
    runner.join();

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->isCancellation()) << error->message().toStdString();
    const int workerPid = fixtures::readPid(worker);
    ASSERT_GT(workerPid, 0);
    EXPECT_TRUE(fixtures::waitUntilGone(workerPid)) << "the engine's worker outlived the stop";
    EXPECT_TRUE(log().contains("started")) << "a stopped run keeps its log";
}

TEST_F(EngineRun, AnEngineKilledFromOutsideTakesItsWorkersWithIt)
{
    // The script is killed by its process id, as a crash or the system's out-of-memory
    // killer would; its worker must not run on without it.
    const QString scriptPid = tools.filePath("script");
    const QString worker = tools.filePath("worker");
    std::optional<QString> failure;
    std::thread runner([&] {
        failure = failureOf("sleep 30 &\necho $! > '" + worker.toUtf8() + "'\necho $$ > '" +
                            scriptPid.toUtf8() + "'\necho 'Separating stems… 10%'\nwait");
    });
    ASSERT_TRUE(fixtures::waitForFile(scriptPid));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(scriptPid) > 0; }, 10000));
    ::kill(fixtures::readPid(scriptPid), SIGKILL);
    runner.join();

    EXPECT_EQ(failure, "The local engine ended unexpectedly.");
    const int workerPid = fixtures::readPid(worker);
    ASSERT_GT(workerPid, 0);
    EXPECT_TRUE(fixtures::waitUntilGone(workerPid)) << "the worker outlived its engine";
}

// The engine and its worker ignore SIGTERM: a stop must still end them, and only
// after they were given their chance.
const QByteArray deafEngine =
    "trap '' TERM\nsleep 300 &\necho $! > \"$WORKER\"\necho $$ > \"$SCRIPT\"\nwait\n"
    "while :; do sleep 1; done";

// Waits up to 20 s (the grace and then some) for a process to be gone.
bool goneSoon(int pid)
{
    return QTest::qWaitFor([pid] { return fixtures::waitUntilGone(pid); }, 20000);
}

TEST_F(EngineRun, AStopReachesAnEngineThatIgnoresSIGTERM)
{
    const QString scriptPid = tools.filePath("script");
    const QString worker = tools.filePath("worker");
    qputenv("WORKER", QFile::encodeName(worker));
    qputenv("SCRIPT", QFile::encodeName(scriptPid));
    std::optional<AppError> error;
    std::thread runner([&] {
        try {
            runScript(deafEngine);
        } catch (const AppError& e) {
            error = e;
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(scriptPid) > 0; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(worker) > 0; }, 10000));
    engine.terminate();
    runner.join();
    qunsetenv("WORKER");
    qunsetenv("SCRIPT");

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->isCancellation()) << error->message().toStdString();
    EXPECT_TRUE(goneSoon(fixtures::readPid(scriptPid)));
    EXPECT_TRUE(goneSoon(fixtures::readPid(worker)));
}

TEST(EngineOfAKilledApp, DiesEvenWhenItIgnoresSIGTERMAndKeepsItsFolderUntilThen)
{
    QTemporaryDir data, stems, tools;
    AppPaths::setDataDirectory(data.path());
    AppPaths::setStemsDirectory(stems.path());
    const QString stage = stems.filePath(".Local-0A0B0C0D-1111-2222-3333-444455556666");
    const QString scriptPid = tools.filePath("script");
    const QString worker = tools.filePath("worker");
    const QString script = fixtures::writeScript(tools.filePath("start-local-stems.sh"),
                                                 "WORKER='" + worker.toUtf8() + "'\nSCRIPT='" +
                                                     scriptPid.toUtf8() + "'\n" + deafEngine);
    fixtures::TestHost app({"engine", data.path(), stage, script});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(worker) > 0; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(scriptPid) > 0; }, 10000));

    app.kill();
    // A start right now finds the engine still at work in its folder, and leaves it.
    EXPECT_FALSE(Leftovers::removeAbandoned().contains(stage));
    EXPECT_TRUE(QFileInfo::exists(stage));
    EXPECT_TRUE(goneSoon(fixtures::readPid(scriptPid))) << "the engine outlived its app";
    EXPECT_TRUE(goneSoon(fixtures::readPid(worker))) << "the engine's worker outlived its app";
    // Once nothing works in it, the folder is the killed run's leftover.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Leftovers::removeAbandoned().contains(stage); }, 10000));
    EXPECT_FALSE(QFileInfo::exists(stage));

    AppPaths::setDataDirectory({});
    AppPaths::setStemsDirectory({});
}

TEST_F(EngineRun, AStopWhileIdleDoesNotAffectTheNextRun)
{
    engine.terminate();
    EXPECT_NO_THROW(runScript("exit 0"));
    EXPECT_EQ(failureOf("exit 5"), "Engine exited with code 5");
}

// The caller's stop and terminate() can both come just before the engine is
// launched, when there is no process to signal yet: the run must still end as a
// cancel without starting the engine.
TEST_F(EngineRun, AStopRequestedBeforeLaunchNeverStartsTheEngine)
{
    const QString ran = tools.filePath("ran");
    const QString script =
        fixtures::writeScript(tools.filePath("start-local-stems.sh"), "touch '" + ran.toUtf8() + "'\nexit 0");
    std::stop_source stop;
    stop.request_stop();
    engine.terminate();
    try {
        engine.runEngine(script, {"/in/song.wav", stage(), "mp3", "/models", "best4"}, stage(),
                         stop.get_token());
        ADD_FAILURE() << "the run was not cancelled";
    } catch (const AppError& error) {
        EXPECT_TRUE(error.isCancellation()) << error.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(ran));
    EXPECT_NO_THROW(runScript("exit 0")) << "a later run without a stop goes ahead";
}

TEST_F(EngineRun, AStageThatCannotHoldTheLogFails)
{
    const QString script = fixtures::writeScript(tools.filePath("start-local-stems.sh"), "exit 0");
    try {
        engine.runEngine(script, {}, stageDir.filePath("missing/folder"));
        ADD_FAILURE() << "no failure";
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.detail(), "Cannot write the local engine log.");
    }
}

} // namespace
