/*
 * Starts the engine script through bash, waits for it and returns its exit code with everything it
 * printed, and offers the helpers for checking what a run leaves behind. prepare() holds the
 * process settings apart from runEngine(), so a test that has to signal a running engine can start
 * its own QProcess in the same way. The remaining functions list a folder, poll for a condition
 * and tell whether a process still runs.
 */
#pragma once

// Runs the local separation engine script as the app runs it:
// "/bin/bash start-local-stems.sh INPUT STAGE EXT MODELDIR LAYOUT".
#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>
#include <sys/types.h>

namespace engine
{

// Check finished before exitCode: after a timeout the process has not exited, and its code means
// nothing.
struct EngineRun {
    int exitCode = -1;
    bool finished = false;
    QString output;

    QString lastLine() const
    {
        // Empty parts are skipped, so the newline that ends the output does not become the last
        // line.
        const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }
};

inline QString engineScript(const QString& toolsDir = AppPaths::toolsDirectory())
{
    return toolsDir + QStringLiteral("/start-local-stems.sh");
}

inline void prepare(QProcess& process, const QStringList& args, const QProcessEnvironment& env,
                    const QString& script)
{
    process.setProgram(QStringLiteral("/bin/bash"));
    process.setArguments(QStringList{script} + args);
    process.setProcessEnvironment(env);
    // Error output joins standard output, so lastLine() also finds a message written to stderr.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With the null device as input, a child that reads stdin gets end of file at once and cannot
    // hang the test.
    process.setStandardInputFile(QProcess::nullDevice());
}

inline EngineRun runEngine(const QStringList& args,
                           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
                           const QString& script = engineScript())
{
    QProcess process;
    prepare(process, args, env, script);
    process.start();
    EngineRun run;
    run.finished = process.waitForFinished(120000);
    run.exitCode = process.exitCode();
    run.output = QString::fromUtf8(process.readAll());
    return run;
}

inline QStringList stemNames(const QString& layout)
{
    if (layout == QLatin1String("six"))
        return {"Vocals", "Guitar", "Piano", "Bass", "Drums", "Other"};
    return {"Vocals", "Bass", "Drums", "Other"};
}

// Everything in a folder, hidden files included.
inline QStringList folderEntries(const QString& folder)
{
    // Hidden entries have to be asked for, or leftovers whose names start with a dot would go
    // unnoticed.
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    entries.sort();
    return entries;
}

// A process counts as gone once it has exited, reaped or not.
inline bool alive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself contain a parenthesis, so the last one is taken. In "42
    // (a) b) Z 1" the state is two characters after it: Z, a zombie.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
}

inline bool waitFor(const std::function<bool()>& condition, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    // A last look after the deadline, which also means the condition is tested once when the time
    // is 0.
    return condition();
}

inline void writeText(const QString& path, const QByteArray& text, bool executable = false)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text);
    // Closed before it is made executable: Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

} // namespace engine
