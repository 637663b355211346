#include "platform/ChildProcess.h"

#include "platform/AppError.h"

#include <QProcess>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Only async-signal-safe calls from here to the end of the namespace: these run in
// the child between fork and exec, or in the watcher, which never executes anything.

int64_t monotonicMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void pause50ms()
{
    timespec delay{0, 50'000'000};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// The watcher's life: wait until every writing end of `watch` has closed (we ended
// the child's run, or died), then stop whatever of `group` is left: SIGTERM, up to
// `graceMs` for it to go, SIGKILL.
[[noreturn]] void watchGroup(pid_t group, int watch, int held, int64_t graceMs)
{
    // Out of the group it watches, so its own signals never reach it.
    ::setpgid(0, 0);
    // Nothing of the child's stays open here (its output file, the start pipe QProcess
    // waits on) but the pipe it watches and the lock it holds.
    constexpr int listedDescriptors = 1024;
    for (int fd = 0; fd < listedDescriptors; ++fd) {
        if (fd != watch && fd != held)
            ::close(fd);
    }
    ::syscall(SYS_close_range, unsigned(listedDescriptors), ~0U, 0U);

    char byte = 0;
    while (::read(watch, &byte, 1) < 0 && errno == EINTR) {
    }
    if (::kill(-group, 0) == 0) {
        ::kill(-group, SIGTERM);
        const int64_t deadline = monotonicMilliseconds() + graceMs;
        while (::kill(-group, 0) == 0 && monotonicMilliseconds() < deadline)
            pause50ms();
        ::kill(-group, SIGKILL);
    }
    ::_exit(0);
}

// Starts the watcher as a grandchild, so that it belongs to no one who might wait
// for it (the engine script) and is reaped by the system once done. A plain system
// call rather than fork(): no fork handlers, no sanitizer hooks in a child of a
// threaded program.
void startWatcher(pid_t group, int watch, int write, int held, int64_t graceMs)
{
    const long middle = ::syscall(SYS_fork);
    if (middle != 0) {
        if (middle > 0) {
            int status = 0;
            while (::waitpid(pid_t(middle), &status, 0) < 0 && errno == EINTR) {
            }
        }
        return;
    }
    if (::syscall(SYS_fork) == 0) {
        ::close(write);
        watchGroup(group, watch, held, graceMs);
    }
    ::_exit(0);
}

} // namespace

struct ChildProcess::Impl {
    QProcess process;
    QByteArray output;
    // The merged output goes to a file: the process is then not open for reading, and
    // reading it would only print a warning.
    bool toFile = false;

    // stopAfterOurDeath(): whether to start the watcher, the descriptor it holds, and
    // the writing end of its pipe while the child runs.
    bool watched = false;
    int held = -1;
    int watcherPipe = -1;

    void closeWatcherPipe()
    {
        if (watcherPipe >= 0)
            ::close(watcherPipe);
        watcherPipe = -1;
    }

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
}

ChildProcess::~ChildProcess()
{
    if (impl->process.state() != QProcess::NotRunning) {
        terminate();
        impl->waitUntilEnded();
    }
    impl->closeWatcherPipe();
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

void ChildProcess::stopAfterOurDeath(int heldDescriptor)
{
    impl->watched = true;
    impl->held = heldDescriptor;
}

void ChildProcess::start()
{
    QProcess& p = impl->process;
    int watcher[2] = {-1, -1};
    if (impl->watched && ::pipe2(watcher, O_CLOEXEC) != 0)
        throw AppError(QStringLiteral("Cannot start a helper program (%1).").arg(errno));
    // Runs in the child between fork and exec: only async-signal-safe calls here.
    // Making the group here rather than from the parent after the start means there
    // is no moment in which the program (or anything it starts) is outside the group.
    //
    // The death signal ties the child's life to ours: when this program dies without
    // a chance to stop it (killed, crashed), the child gets SIGTERM instead of running
    // on to fill hidden files nobody will ever use. SIGTERM rather than SIGKILL, so a
    // script can pass it on to its own workers and remove its partial files; the
    // watcher of stopAfterOurDeath() follows it with SIGKILL. The kernel sends it when
    // the forking *thread* ends, which is why the owner thread must outlive the child
    // (it does: it waits for it). If we died before the request took hold, the parent
    // is already someone else and the child gives up.
    const pid_t parent = ::getpid();
    const bool watched = impl->watched;
    const int held = impl->held;
    const int64_t graceMs = killDelay.count();
    p.setChildProcessModifier([parent, watched, held, graceMs, watch = watcher[0], write = watcher[1]] {
        ::setpgid(0, 0);
        if (watched)
            startWatcher(::getpid(), watch, write, held, graceMs);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
    p.start(QIODevice::ReadOnly);
    const bool started = p.waitForStarted(-1);
    if (watcher[0] >= 0)
        ::close(watcher[0]);
    impl->watcherPipe = watcher[1];
    if (!started) {
        impl->closeWatcherPipe();
        throw AppError(p.errorString());
    }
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
    // The watcher takes it from here: SIGKILL for what ignores that SIGTERM.
    impl->closeWatcherPipe();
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
