#include "platform/ChildProcess.h"

#include "platform/AppError.h"

#include <QProcess>
#include <mutex>
#include <signal.h>
#include <sys/prctl.h>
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
    std::chrono::steady_clock::time_point terminateTime; // of the first request
    bool killed = false;

    // Owner thread: a child asked to stop that is still there after the delay is
    // killed, with everything in its group.
    void killIfOverdue()
    {
        std::lock_guard guard(lock);
        if (!terminateRequested || killed || group <= 0 ||
            std::chrono::steady_clock::now() - terminateTime < ChildProcess::killDelay)
            return;
        ::kill(-group, SIGKILL);
        killed = true;
    }
    // Owner thread: waits for the child to end, a tenth of a second at a time, so
    // that a stop request is followed through.
    void waitUntilEnded()
    {
        while (process.state() != QProcess::NotRunning) {
            process.waitForFinished(100);
            killIfOverdue();
        }
    }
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
    //
    // The death signal ties the child's life to ours: when this program dies without
    // a chance to stop it (killed, crashed), the child gets SIGTERM instead of running
    // on to fill hidden files nobody will ever use. SIGTERM rather than SIGKILL, so a
    // script can pass it on to its own workers and remove its partial files. The
    // kernel sends it when the forking *thread* ends, which is why the owner thread
    // must outlive the child (it does: it waits for it). If we died before the
    // request took hold, the parent is already someone else and the child gives up.
    const pid_t parent = ::getpid();
    p.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
}

ChildProcess::~ChildProcess()
{
    if (impl->process.state() != QProcess::NotRunning) {
        terminate();
        impl->waitUntilEnded();
    }
}

void ChildProcess::setOutputFile(const QString& path)
{
    impl->process.setStandardOutputFile(path, QIODevice::Append);
    impl->toFile = true;
}

void ChildProcess::discardErrors()
{
    impl->process.setProcessChannelMode(QProcess::SeparateChannels);
    impl->process.setStandardErrorFile(QProcess::nullDevice());
}

void ChildProcess::setWorkingDirectory(const QString& folder)
{
    impl->process.setWorkingDirectory(folder);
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

ChildProcess::Exit ChildProcess::waitForExit(const std::function<void(const QByteArray&)>& onOutput)
{
    QProcess& p = impl->process;
    const bool streaming = onOutput && !impl->toFile;
    if (streaming) {
        for (;;) {
            const QByteArray chunk = p.readAll();
            if (!chunk.isEmpty())
                onOutput(chunk);
            if (p.state() == QProcess::NotRunning)
                break;
            // A child that closed its output but runs on must not make this spin.
            if (!p.waitForReadyRead(100) && p.state() != QProcess::NotRunning)
                p.waitForFinished(100);
            impl->killIfOverdue();
        }
    } else {
        impl->waitUntilEnded();
    }
    {
        // Whatever the program left behind in its group (a killed script's workers,
        // say) would otherwise run on without a parent and out of reach: the group is
        // stopped with its leader. Its id cannot belong to anyone else yet, since a
        // process id is not handed out again while a group of that id has members,
        // and ids are reused only after the whole range has gone round.
        std::lock_guard guard(impl->lock);
        if (impl->group > 0)
            ::kill(-impl->group, SIGTERM);
        impl->group = 0;
    }
    if (streaming) {
        const QByteArray rest = p.readAll();
        if (!rest.isEmpty())
            onOutput(rest);
    } else if (!impl->toFile) {
        impl->output = p.readAll();
    }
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
    if (!impl->terminateRequested)
        impl->terminateTime = std::chrono::steady_clock::now();
    impl->terminateRequested = true;
    if (impl->group > 0)
        ::kill(-impl->group, SIGTERM);
}
