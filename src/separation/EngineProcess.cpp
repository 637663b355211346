#include "separation/EngineProcess.h"

#include "platform/AppError.h"
#include "platform/AppPaths.h"
#include "platform/ChildProcess.h"
#include "platform/TemporaryClaim.h"
#include "separation/CloudFailure.h"
#include "separation/CloudTools.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace
{

constexpr qint64 logTailBytes = 8192;
constexpr int failureTextCharacters = 500;

// The last line with any characters in it among the final bytes of the log. Reading
// from the middle of the file may start inside a UTF-8 sequence; that piece decodes
// to a replacement character instead of failing.
std::optional<QString> lastLogLine(const QString& logPath)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Cannot read the local engine log: %1").arg(log.errorString()));
    const qint64 size = log.size();
    if (!log.seek(std::max<qint64>(size - logTailBytes, 0)))
        throw AppError(QStringLiteral("Cannot read the local engine log: %1").arg(log.errorString()));
    const QByteArray tail = log.read(logTailBytes);
    if (tail.isNull() && log.error() != QFileDevice::NoError)
        throw AppError(QStringLiteral("Cannot read the local engine log: %1").arg(log.errorString()));

    // Line feed, vertical tab, form feed, carriage return, next line, and the Unicode
    // line and paragraph separators all end a line.
    static const QRegularExpression lineBreak(
        QStringLiteral("[\\x{000A}-\\x{000D}\\x{0085}\\x{2028}\\x{2029}]"));
    const QStringList lines = QString::fromUtf8(tail).split(lineBreak, Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return std::nullopt;
    return lines.last();
}

} // namespace

std::optional<QString> EngineProcess::engineScript()
{
    const QString path = AppPaths::toolsDirectory() + QStringLiteral("/start-local-stems.sh");
    if (QFileInfo(path).isFile())
        return path;
    return std::nullopt;
}

void EngineProcess::runEngine(const QString& engine, const QStringList& arguments, const QString& stage,
                              std::stop_token stop, const TemporaryClaim* stageClaim)
{
    const QString logPath = stage + QStringLiteral("/.engine.log");
    {
        QFile log(logPath);
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw CloudFailure(QStringLiteral("Cannot write the local engine log."));
    }

    ChildProcess child(QStringLiteral("/bin/bash"), QStringList{engine} + arguments);
    child.setOutputFile(logPath);
    child.stopAfterOurDeath(stageClaim ? stageClaim->lockDescriptor() : -1);
    {
        // A stop asked for by the caller before this point must not be forgotten: the
        // caller's terminate() may have found no process yet and only set the flag.
        std::lock_guard guard(lock);
        stopped = stop.stop_requested();
        process = &child;
    }
    auto release = [this] {
        std::lock_guard guard(lock);
        process = nullptr;
        return stopped;
    };

    if (stop.stop_requested()) {
        release();
        throw AppError::cancelled();
    }
    try {
        child.start();
    } catch (...) {
        release();
        throw;
    }
    const ChildProcess::Exit exit = child.waitForExit();
    if (release())
        throw AppError::cancelled();
    if (exit.succeeded()) {
        QFile::remove(logPath);
        return;
    }
    // A script killed from outside had no chance to explain itself: the log's last
    // line is then whatever progress it printed, which would read as the reason.
    if (exit.signalled)
        throw CloudFailure(QStringLiteral("The local engine ended unexpectedly."));
    const std::optional<QString> line = lastLogLine(logPath);
    throw CloudFailure(line ? CloudTools::leading(*line, failureTextCharacters)
                            : QStringLiteral("Engine exited with code %1").arg(exit.status));
}

void EngineProcess::terminate() noexcept
{
    // The child is signalled under the lock: kill() never blocks, and holding the lock
    // keeps runEngine() from dropping the child between the look and the signal.
    std::lock_guard guard(lock);
    stopped = true;
    if (process)
        process->terminate();
}
