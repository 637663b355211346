// Helper programs never outlive what started them: not the app (killed, crashed),
// and not the program itself (a script whose workers would run on without it).
#include "platform/ChildProcess.h"
#include "support/FakeTools.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <signal.h>
#include <thread>

namespace
{

TEST(ChildProcess, WhatAProgramLeavesInItsGroupIsStoppedWhenItEnds)
{
    QTemporaryDir dir;
    const QString worker = dir.filePath("worker");
    const QString leader = dir.filePath("leader");
    struct Case {
        const char* name;
        QByteArray ending;
        bool succeeded;
    };
    // A normal end, and a script killed by its process id from outside.
    const Case cases[] = {{"exits", "exit 0", true}, {"killed", "kill -KILL $$", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(worker);
        const QString script = fixtures::writeScript(
            dir.filePath("script"), "sleep 30 &\necho $! > '" + worker.toUtf8() + "'\n" + c.ending);
        ChildProcess child("/bin/sh", {script});
        child.start();
        EXPECT_EQ(child.waitForExit().succeeded(), c.succeeded);
        const int pid = fixtures::readPid(worker);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(fixtures::waitUntilGone(pid)) << "the worker outlived its program";
    }
}

TEST(ChildProcess, AChildDiesWithTheProgramThatStartedIt)
{
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    fixtures::TestHost app({"run", "/bin/sh", "-c", "echo $$ > '" + pidFile + "'; exec sleep 30"});
    ASSERT_TRUE(app.ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixtures::readPid(pidFile) > 0; }, 10000));
    const int child = fixtures::readPid(pidFile);

    app.kill();
    EXPECT_TRUE(fixtures::waitUntilGone(child)) << "the helper ran on after the app died";
}

} // namespace
