/*
 * Writes shell scripts that play helper programs, starts a host process, and watches processes
 * through Linux's /proc. Waiting is done by polling with a limit, so a process that hangs makes a
 * test fail rather than block.
 */
#include "support/FakeTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <chrono>
#include <signal.h>
#include <stdexcept>
#include <thread>

namespace fixtures
{

using namespace std::chrono_literals;

QString writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    file.write("#!/bin/sh\n" + body + "\n");
    // Closed first, so that the script is complete on disk and no longer open for writing when it
    // is run.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

bool waitForFile(const QString& path)
{
    for (int i = 0; i < 1000 && !QFile::exists(path); ++i)
        std::this_thread::sleep_for(10ms);
    return QFile::exists(path);
}

int readPid(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The trim drops the newline that echo adds; text that is not a number gives 0.
    return file.readAll().trimmed().toInt();
}

bool waitUntilGone(int pid)
{
    for (int i = 0; i < 500; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // The state letter follows the name in parentheses, as in "12 (sh) Z 1", so the bracket
        // keeps a Z in the name from matching.
        if (!stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z "))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct TestHost::Impl {
    QProcess process;
};

TestHost::TestHost(const QStringList& arguments) : impl(new Impl)
{
    impl->process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/qm-test-host"));
    impl->process.setArguments(arguments);
    impl->process.setStandardInputFile(QProcess::nullDevice());
    impl->process.start(QIODevice::ReadOnly);
    if (!impl->process.waitForStarted(10000))
        return;
    processId = int(impl->process.processId());
    QByteArray said;
    // The output may arrive in pieces, so it is gathered until the whole word is there. The 10 s
    // limit applies to each wait, and the loop also ends when the host exits.
    while (!said.contains("ready\n") && impl->process.waitForReadyRead(10000))
        said += impl->process.readAllStandardOutput();
    isReady = said.contains("ready\n");
}

TestHost::~TestHost()
{
    kill();
    delete impl;
}

void TestHost::kill()
{
    // The destructor calls this again after an explicit kill; returning here avoids signalling a
    // number the system may have given to another process.
    if (impl->process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(processId), SIGKILL);
    impl->process.waitForFinished(10000);
}

QList<int> descendants(int pid)
{
    QList<int> found;
    const QStringList tasks =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Linux lists children under the thread that started them, so each thread of the process has
    // to be asked.
    for (const QString& task : tasks) {
        QFile children(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(task));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            const int id = child.trimmed().toInt();
            // The list ends in a space, which leaves an empty last piece that reads as 0.
            if (id > 0) {
                found << id;
                // Goes down before moving on: if 10 has children 11 and 12, and 11 has 13, the
                // result is 11, 13, 12.
                found << descendants(id);
            }
        }
    }
    return found;
}

} // namespace fixtures
