#pragma once

#include "download/StopOnQuit.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Saves the audio of one YouTube video into the Downloads folder with yt-dlp and
// ffmpeg, and hands the saved file to the caller, which opens it as the song.
//
// Main thread: download(), the properties and the completion callback. The tool runs
// on a worker thread; nothing else is shared.
class AudioDownloadModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool working READ working NOTIFY workingChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
public:
    explicit AudioDownloadModel(QObject* parent = nullptr);

    bool working() const { return isWorking; }
    QString message() const { return messageText; }
    // 0 when a download starts, 1 when one succeeds; nothing in between.
    double progress() const { return progressValue; }

    // Replaces the status line; the sheet writes its own refusals here too.
    void setMessage(const QString& text);

    // Starts saving `video` (the link text as typed or picked) as `format` ("WAV" or
    // "MP3") into the folder `downloads`. Returns at once. `onFinished` gets a readable
    // copy of the saved file on the main thread, once, and only on success; it is
    // still called when the caller's sheet has closed meanwhile. A call while a
    // download runs does nothing. Quitting the application stops the tool.
    void download(const QString& video, const QString& format, const QString& downloads,
                  std::function<void(const QString& file)> onFinished);

    // The path of an executable file named `name`: first in the program's Tools
    // folder, then in the usual install folders (/usr/local/bin, /opt/homebrew/bin,
    // ~/.local/bin, /usr/bin). The search path of the environment is not consulted.
    // Any thread; looks again on every call.
    static std::optional<QString> executable(const QString& name);

    // The install folders searched after the Tools folder. Tests replace them
    // (main thread, before any download); an empty list restores the usual ones.
    static void setInstallFolders(const QStringList& folders);

signals:
    void workingChanged();
    void messageChanged();
    void progressChanged();

private:
    void setWorking(bool value);
    void setProgress(double value);

    bool isWorking = false;
    QString messageText = QStringLiteral("Select a YouTube video to prepare a download.");
    double progressValue = 0;
    StopOnQuit quitting{this};
};
