#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

// A helper program run as a child in a process group of its own, with standard
// input on the null device and standard output and standard error merged into one
// stream, kept in memory or appended to a file.
//
// The group is made inside the child before the program is executed, so one signal
// to the group also reaches everything the program starts in turn (a shell script's
// workers, say) unless they leave the group themselves. When the program ends, the
// rest of its group is sent SIGTERM too: nothing it started outlives it. When this
// program dies first, the child is sent SIGTERM by the kernel (a death signal set
// before exec), so no helper runs on after the app is gone.
//
// A child asked to stop gets SIGTERM first; one still running `killDelay` later is
// sent SIGKILL, so a stop never waits on a program that ignores the request.
//
// One thread owns the object: it creates it, starts it, waits for it and destroys
// it. Only terminate() may be called from other threads.
class ChildProcess
{
public:
    struct Exit {
        int status = 0;         // the exit code, or the signal number when `signalled`
        bool signalled = false; // ended by a signal, which is never a success
        bool succeeded() const { return !signalled && status == 0; }
    };

    static constexpr std::chrono::milliseconds killDelay{3000};

    // `program` is a path to an executable; `arguments` exclude the program name.
    ChildProcess(QString program, QStringList arguments);
    // Stops a child that is still running (SIGTERM to its group, SIGKILL after
    // `killDelay`) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Appends the merged output to the file at `path` instead of keeping it.
    // Owner thread, before start().
    void setOutputFile(const QString& path);
    // Sends standard error to the null device; only standard output is read.
    // Owner thread, before start().
    void discardErrors();
    // Runs the program in `folder` instead of this program's working folder.
    // Owner thread, before start().
    void setWorkingDirectory(const QString& folder);

    // Owner thread; blocks until the program has been executed. Throws AppError with
    // the system's reason when it cannot be started (or the output file opened).
    void start();

    // Owner thread; blocks until the child has ended, then sends SIGTERM to whatever
    // is left of its process group. Output is read while the child runs, so a child
    // that writes a lot never stalls on a full pipe. With `onOutput` each piece of
    // output goes there as it arrives and nothing is kept; without it, output() has
    // it all.
    Exit waitForExit(const std::function<void(const QByteArray&)>& onOutput = {});

    // Everything the child wrote, once it has ended (empty with an output file or an
    // output callback).
    QByteArray output() const;

    // Any thread; never blocks. Sends SIGTERM to the child's process group while the
    // child runs. A request that arrives before start() is kept and delivered as soon
    // as the child exists; one that arrives after the child ended does nothing.
    void terminate() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
