#pragma once

#include "download/StopOnQuit.h"

#include <QObject>
#include <QString>
#include <optional>

// Which yt-dlp the downloads use, and the check that fetches a newer one.
//
// Newer copies live in the tools folder ("YouTubeTools" in the program's data
// folder) under names "yt-dlp-YYYY.MM.DD" with an optional ".N"; the newest of them
// is preferred over the copy that came with the program. The check runs the shipped
// update script, which downloads, verifies and installs a new copy there and prints
// one status line.
//
// The object belongs to the main thread; installed() and installedStatus() only read
// the file system and may be called from any thread.
class YTDLPUpdates : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
public:
    explicit YTDLPUpdates(QObject* parent = nullptr);

    // The process-wide instance the sheet shows; made on first use (main thread).
    static YTDLPUpdates& shared();

    // The tools folder, with no trailing slash. Never created here: the update script
    // makes it.
    static QString directory();

    // The newest installed copy: a regular, executable file (not a symbolic link) in
    // the tools folder whose whole name matches the copy pattern, newest by a name
    // comparison in which runs of digits compare by value. Nothing when there is none.
    static std::optional<QString> installed();

    // "Using the yt-dlp that came with the app." or, for an installed copy,
    // "yt-dlp 2024.08.06 installed.".
    static QString installedStatus();

    // Orders two names as the copy choice does: runs of digits by their value, other
    // characters one by one. Negative, zero or positive.
    static int compareNumerically(const QString& a, const QString& b);

    QString status() const { return statusText; }
    bool checking() const { return isChecking; }

    // Starts a check unless one runs. Main thread; never blocks: the script runs on a
    // worker thread and its status line comes back to the main thread. Quitting the
    // application stops the script.
    void checkNow();

    // The status a finished script run gives: its trimmed output for exit status 0
    // with non-empty UTF-8 output, else the failure text.
    static QString statusFromScript(bool exitedCleanly, const QByteArray& output);

signals:
    void statusChanged();
    void checkingChanged();

private:
    void setStatus(const QString& text);
    void setChecking(bool value);
    static QString runCheck(std::stop_token stop);

    QString statusText;
    bool isChecking = false;
    StopOnQuit quitting{this};
};
