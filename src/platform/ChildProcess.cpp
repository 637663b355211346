#include "platform/ChildProcess.h"

#include "platform/AppError.h"

#include <QProcess>
#include <mutex>
#include <signal.h>
#include <unistd.h>

struct ChildProcess::Impl {
    QProcess process;
    QByteArray output;
    // The merged output goes to a file: the process is then not open for reading, and
    // reading it would only print a warning.
    bool toFile = false;

    // Shared with terminate() callers on other threads.
    std::mutex lock;
    pid_t group = 0; // the child's pid (it leads its own group) while it runs
    bool terminateRequested = false;
};

ChildProcess::ChildProcess(QString program, QStringList arguments) : impl(std::make_unique<Impl>())
{
    QProcess& p = impl->process;
    p.setProgram(std::move(program));
    p.setArguments(std::move(arguments));
    p.setStandardInputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child between fork and exec: only async-signal-safe calls here.
    // Making the group here rather than from the parent after the start means there
    // is no moment in which the program (or anything it starts) is outside the group.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
}

ChildProcess::~ChildProcess()
{
    if (impl->process.state() != QProcess::NotRunning) {
        terminate();
        impl->process.waitForFinished(-1);
    }
}

void ChildProcess::setOutputFile(const QString& path)
{
    impl->process.setStandardOutputFile(path, QIODevice::Append);
    impl->toFile = true;
}

void ChildProcess::start()
{
    QProcess& p = impl->process;
    p.start(QIODevice::ReadOnly);
    if (!p.waitForStarted(-1))
        throw AppError(p.errorString());
    std::lock_guard guard(impl->lock);
    impl->group = static_cast<pid_t>(p.processId());
    if (impl->terminateRequested && impl->group > 0)
        ::kill(-impl->group, SIGTERM);
}

ChildProcess::Exit ChildProcess::waitForExit()
{
    QProcess& p = impl->process;
    while (p.state() != QProcess::NotRunning)
        p.waitForFinished(-1);
    {
        std::lock_guard guard(impl->lock);
        impl->group = 0;
    }
    if (!impl->toFile)
        impl->output = p.readAll();
    Exit exit;
    exit.signalled = p.exitStatus() == QProcess::CrashExit;
    exit.status = p.exitCode();
    if (exit.signalled && exit.status == 0)
        exit.status = SIGKILL; // the signal is unknown; never let it read as success
    return exit;
}

QByteArray ChildProcess::output() const
{
    return impl->output;
}

void ChildProcess::terminate() noexcept
{
    // kill() does not block, so sending under the lock costs nothing and keeps the
    // group id from being used after waitForExit() has let go of it.
    std::lock_guard guard(impl->lock);
    impl->terminateRequested = true;
    if (impl->group > 0)
        ::kill(-impl->group, SIGTERM);
}
