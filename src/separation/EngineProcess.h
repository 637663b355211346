#pragma once

#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <stop_token>

class ChildProcess;
class TemporaryClaim;

// Runs the local separation engine (a shell script among the shipped tools) as a
// child process, with everything it prints going to ".engine.log" in the run's
// staging folder, and turns a failed run into one short text from the end of that
// log. The separation model owns one for its whole life.
//
// The engine runs in a process group of its own, so a stop reaches the script and
// every worker it started. An engine that ignores the stop's SIGTERM is killed with
// its group after ChildProcess::killDelay; so is one whose app died under it.
class EngineProcess
{
public:
    EngineProcess() = default;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    // The engine script shipped in the Tools folder ("start-local-stems.sh"), when it
    // is there. Any thread.
    static std::optional<QString> engineScript();

    // Runs "/bin/bash `engine` `arguments`..." with its output in `stage`/.engine.log
    // and waits for it. Returns only when the engine exited with status 0 and was not
    // stopped; the log is then removed. Throws CloudFailure with the last non-empty
    // line of the log (at most 500 characters) or "Engine exited with code N" for a
    // failed run, "The local engine ended unexpectedly." for an engine killed by a
    // signal it was not sent by terminate() (whatever it left running is stopped), AppError::cancelled() when
    // terminate() stopped it or `stop` was already requested when the engine was about to launch (the log
    // stays), and AppError for a log or launch that fails. Never called twice at once. Background thread;
    // blocks for the engine's whole run.
    // `stageClaim`, the claim on the staging folder, is held by the engine's group too, so the
    // start-up clean-up leaves the folder alone while any of it still runs.
    void runEngine(const QString& engine, const QStringList& arguments, const QString& stage,
                   std::stop_token stop = {}, const TemporaryClaim* stageClaim = nullptr);

    // Stops the running engine: SIGTERM to its whole process group, SIGKILL from
    // runEngine()'s thread once ChildProcess::killDelay has passed. With no engine running it
    // does nothing, and the next run starts normally.
    // Any thread, any time, any number of times; never blocks.
    void terminate() noexcept;

private:
    std::mutex lock;                 // guards the two fields below
    ChildProcess* process = nullptr; // the engine while one is being launched or runs
    bool stopped = false;            // set by terminate(); cleared when an engine is launched
};
