#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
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
// A program that may ignore SIGTERM (the separation engine, which runs for minutes
// and writes hundreds of megabytes) can be given a grace time with stopWithin():
// SIGTERM is then followed by SIGKILL of the whole group once the grace has passed,
// whether the stop came from terminate(), from the program's own end (its leftover
// workers), or from the death of this program. The last case is covered by a small
// watcher process, started with the child, that notices our death by the end of a
// pipe only we hold open and stops the group in our place.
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

    // `program` is a path to an executable; `arguments` exclude the program name.
    ChildProcess(QString program, QStringList arguments);
    // Stops a child that is still running (SIGTERM to its group, SIGKILL after the
    // grace of stopWithin()) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Appends the merged output to the file at `path` instead of keeping it.
    // Owner thread, before start().
    void setOutputFile(const QString& path);

    // After a SIGTERM, waits at most `grace` (milliseconds) for the group to go before
    // it is sent SIGKILL, also after this program has died. `heldDescriptor`, when not
    // negative, is a descriptor holding a lock (a TemporaryClaim's): the watcher keeps
    // it open until the group is gone, so the claim outlives us as long as the group
    // does. Owner thread, before start().
    void stopWithin(std::chrono::milliseconds grace, int heldDescriptor = -1);

    // Owner thread; blocks until the program has been executed. Throws AppError with
    // the system's reason when it cannot be started (or the output file opened).
    void start();

    // Owner thread; blocks until the child has ended, then sends SIGTERM to whatever
    // is left of its process group (and, with stopWithin(), SIGKILL after the grace).
    // With stopWithin(), a child that outlives the grace after terminate() is sent
    // SIGKILL from here. Output is read while the child runs, so a child
    // that writes a lot never stalls on a full pipe.
    Exit waitForExit();

    // Everything the child wrote, once it has ended (empty with an output file).
    QByteArray output() const;

    // Any thread; never blocks. Sends SIGTERM to the child's process group while the
    // child runs (the SIGKILL that may follow is waitForExit()'s). A request that arrives before start() is
    // kept and delivered as soon as the child exists; one that arrives after the child ended does nothing.
    void terminate() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
