/*
 * Finds the newest yt-dlp copy by file name and runs the update script without holding up the main
 * thread. checkNow() sets the checking flag and hands runCheck() to a pool thread; the resulting
 * text is posted back, and the setters then change the members and emit the signals. The worker
 * touches no member: it carries a stop token and a guarded pointer, and the functions it calls are
 * static.
 */
#include "download/YTDLPUpdates.h"

#include "audio/MainThread.h"
#include "download/AudioDownloadModel.h"
#include "platform/AppError.h"
#include "platform/AppPaths.h"
#include "platform/ChildProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QThreadPool>

namespace
{

const QString failureText =
    QStringLiteral("Couldn’t check for a yt-dlp update. Check your internet connection and try again.");

// The script prints one status line; anything past this is not read.
constexpr qint64 longestStatus = 64 * 1024;

const QRegularExpression& copyName()
{
    static const QRegularExpression pattern(
        QStringLiteral("^yt-dlp-[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}(\\.[0-9]+)?$"));
    return pattern;
}

} // namespace

YTDLPUpdates::YTDLPUpdates(QObject* parent) : QObject(parent), statusText(installedStatus()) {}

YTDLPUpdates& YTDLPUpdates::shared()
{
    // The application object becomes the parent and so the owner, which is why the application
    // must exist before the first call.
    static YTDLPUpdates* instance = new YTDLPUpdates(QCoreApplication::instance());
    return *instance;
}

QString YTDLPUpdates::directory()
{
    return AppPaths::dataDirectory() + QStringLiteral("/YouTubeTools");
}

std::optional<QString> YTDLPUpdates::installed()
{
    const QFileInfoList entries =
        QDir(directory())
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Unsorted);
    std::optional<QFileInfo> choice;
    for (const QFileInfo& entry : entries) {
        // isFile() follows symbolic links, so links need their own test.
        if (entry.isSymLink() || !entry.isFile() || !copyName().match(entry.fileName()).hasMatch() ||
            !entry.isExecutable())
            continue;
        // Only a strictly newer name replaces the choice; of two names that compare equal, the one
        // listed first stays.
        if (!choice || compareNumerically(choice->fileName(), entry.fileName()) < 0)
            choice = entry;
    }
    if (!choice)
        return std::nullopt;
    return choice->filePath();
}

QString YTDLPUpdates::installedStatus()
{
    const std::optional<QString> copy = installed();
    if (!copy)
        return QStringLiteral("Using the yt-dlp that came with the app.");
    return QFileInfo(*copy).fileName().replace(QStringLiteral("yt-dlp-"), QStringLiteral("yt-dlp ")) +
           QStringLiteral(" installed.");
}

// Walks both names together and stops at the first difference. For "2024.08.06.9" and
// "2024.08.06.10" everything matches up to the last run, where one digit against two gives -1;
// plain text order would put 9 after 10.
int YTDLPUpdates::compareNumerically(const QString& a, const QString& b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            // Compare the runs by value: skip leading zeros, then longer is larger, then
            // digit by digit.
            while (i < a.size() && a[i] == QLatin1Char('0'))
                ++i;
            while (j < b.size() && b[j] == QLatin1Char('0'))
                ++j;
            qsizetype endA = i, endB = j;
            while (endA < a.size() && a[endA].isDigit())
                ++endA;
            while (endB < b.size() && b[endB].isDigit())
                ++endB;
            // With leading zeros gone, the run with more digits is the larger number. Nothing is
            // converted to an integer, so a run of any length can't overflow. A run of zeros has
            // length 0 here, which makes "0" and "00" equal.
            if (endA - i != endB - j)
                return endA - i < endB - j ? -1 : 1;
            const int digits = QStringView(a).mid(i, endA - i).compare(QStringView(b).mid(j, endB - j));
            if (digits != 0)
                return digits < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // One name is the beginning of the other, and the longer one is larger: "2024.08.06.1" comes
    // after "2024.08.06".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

void YTDLPUpdates::setStatus(const QString& text)
{
    if (statusText == text)
        return;
    statusText = text;
    emit statusChanged();
}

void YTDLPUpdates::setChecking(bool value)
{
    if (isChecking == value)
        return;
    isChecking = value;
    emit checkingChanged();
}

void YTDLPUpdates::checkNow()
{
    // The flag is read and changed only on the main thread, so it needs no lock to keep a second
    // check from starting.
    if (isChecking)
        return;
    setChecking(true);
    setStatus(QStringLiteral("Checking for a yt-dlp update…"));
    QPointer<YTDLPUpdates> self(this);
    // The token is taken here, on the main thread, because StopOnQuit replaces its source when the
    // application quits; reading it from the worker would race with that.
    QThreadPool::globalInstance()->start([self, stop = quitting.token()] {
        const QString text = runCheck(stop);
        postToMainThread(self, [text](YTDLPUpdates& updates) {
            // The text goes first, so whoever reacts to checkingChanged already finds the final
            // status.
            updates.setStatus(text);
            updates.setChecking(false);
        });
    });
}

QString YTDLPUpdates::runCheck(std::stop_token stop)
{
    const QString script = AppPaths::toolsDirectory() + QStringLiteral("/update-ytdlp.sh");
    if (!QFileInfo(script).isFile())
        return QStringLiteral("yt-dlp update check unavailable.");
    // The argument of value_or() is evaluated even when a copy is installed, so the executable
    // lookup runs each time. With neither found, the script gets an empty third argument.
    const QString current =
        installed().value_or(AudioDownloadModel::executable(QStringLiteral("yt-dlp")).value_or(QString()));
    // Bash reads the script as a file, so the script itself needs no execute permission.
    ChildProcess process(QStringLiteral("/bin/bash"), {script, directory(), current});
    process.discardErrors();
    // Declared after the process, so it is destroyed first, and its destructor waits for a
    // callback running on another thread; the captured reference therefore stays valid. If a stop
    // was already requested, the callback runs right here, before start().
    const std::stop_callback onStop(stop, [&process] { process.terminate(); });
    try {
        process.start();
    } catch (const AppError&) {
        return failureText;
    }
    QByteArray output;
    const ChildProcess::Exit exit = process.waitForExit([&output](const QByteArray& chunk) {
        // Takes only what still fits: with 65,000 bytes held, 536 more are kept. Later chunks are
        // accepted and dropped, so the wait continues until the script exits.
        output += chunk.left(qMax<qsizetype>(0, longestStatus - output.size()));
    });
    return statusFromScript(exit.succeeded(), output);
}

QString YTDLPUpdates::statusFromScript(bool exitedCleanly, const QByteArray& output)
{
    // Stateless decoding also counts an incomplete character at the end as an error, so output cut
    // inside one gives the failure text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(output);
    if (!exitedCleanly || decoder.hasError() || text.isEmpty())
        return failureText;
    return text.trimmed();
}
