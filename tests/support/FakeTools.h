#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Stand-ins for helper programs, written by the tests that need them, and ways to
// watch what they do.
namespace fixtures
{

// Writes `body` as an executable /bin/sh script at `path` (the "#!" line is added)
// and returns the path. Throws std::runtime_error when it cannot be written.
QString writeScript(const QString& path, const QByteArray& body);

// Waits up to 10 s for a file to appear (a fake tool's sign that it runs).
bool waitForFile(const QString& path);

// The process id written as text into `path` by a fake tool (`echo $! > path`), or 0.
int readPid(const QString& path);

// Waits up to 5 s for process `pid` to end; a zombie awaiting its reaper counts as
// ended. True when it is gone.
bool waitUntilGone(int pid);

// The stand-in for the app (tests/host/TestHost.cpp), started with `arguments`
// and waited for until it says it is ready. Kill it by its process id.
class TestHost
{
public:
    explicit TestHost(const QStringList& arguments);
    ~TestHost(); // kills it if it still runs
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool ready() const { return isReady; }
    int pid() const { return processId; }
    // Kills it with SIGKILL, as a crash would end it, and reaps it.
    void kill();

private:
    struct Impl;
    Impl* impl;
    bool isReady = false;
    int processId = 0;
};

// Every process below `pid`, children first, from /proc.
QList<int> descendants(int pid);

} // namespace fixtures
