/*
 * Runs one audio download at a time and reports it through message, working and progress
 * properties. download() finds the tools, checks the address and fills a request on the calling
 * thread, then a pool thread runs it and posts the result back to the main thread. Only that
 * posted step touches the model again, so the properties need no lock. The working flag is the
 * gate: it is raised before the job is queued and lowered when its result arrives.
 */
#include "download/AudioDownloadModel.h"

#include "audio/MainThread.h"
#include "download/AudioDownloadRun.h"
#include "download/YTDLPUpdates.h"
#include "download/YouTubeAddress.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

namespace
{

// One list shared by all models; while it is empty, the standard folders apply.
QStringList& installFolderOverride()
{
    static QStringList folders;
    return folders;
}

// Order matters, because executable() takes the first match. An override replaces the standard
// folders instead of adding to them.
QStringList installFolders()
{
    if (!installFolderOverride().isEmpty())
        return installFolderOverride();
    return {QStringLiteral("/usr/local/bin"), QStringLiteral("/opt/homebrew/bin"),
            QDir::homePath() + QStringLiteral("/.local/bin"), QStringLiteral("/usr/bin")};
}

} // namespace

AudioDownloadModel::AudioDownloadModel(QObject* parent) : QObject(parent) {}

void AudioDownloadModel::setMessage(const QString& text)
{
    if (messageText == text)
        return;
    messageText = text;
    emit messageChanged();
}

void AudioDownloadModel::setWorking(bool value)
{
    if (isWorking == value)
        return;
    isWorking = value;
    emit workingChanged();
}

void AudioDownloadModel::setProgress(double value)
{
    if (progressValue == value)
        return;
    progressValue = value;
    emit progressChanged();
}

// A call during a running download is dropped without a message. onFinished runs only on success;
// failures show up in the message alone.
void AudioDownloadModel::download(const QString& video, const QString& format, const QString& downloads,
                                  std::function<void(const QString& file)> onFinished)
{
    if (isWorking)
        return;
    // An updated copy, when there is one, is preferred to the one that came with us.
    std::optional<QString> ytdlp = YTDLPUpdates::installed();
    if (!ytdlp)
        ytdlp = executable(QStringLiteral("yt-dlp"));
    const std::optional<QString> ffmpeg = executable(QStringLiteral("ffmpeg"));
    if (!ytdlp || !ffmpeg) {
        setMessage(
            QStringLiteral("Download tools are missing from this app. Please use the updated installer."));
        return;
    }
    // Checks that can fail come before setWorking(true), so an early return never leaves the model
    // stuck as working.
    const std::optional<QString> host = YouTubeAddress::strictHost(video);
    if (!host || !YouTubeAddress::isYouTubeHost(*host)) {
        setMessage(QStringLiteral("Paste a valid YouTube video URL first."));
        return;
    }

    AudioDownloadRun::Request request;
    request.ytdlp = *ytdlp;
    request.ffmpeg = *ffmpeg;
    request.format = format.toLower();
    request.folder = downloads;
    request.video = video;
    // The names must be recorded before the tool starts, or its own output would already be among
    // them.
    request.before = AudioDownloadRun::entryNames(downloads);

    setWorking(true);
    setProgress(0);
    setMessage(QStringLiteral("Downloading and converting…"));

    // QPointer turns null when the model is destroyed, so the job can outlive it without holding a
    // dangling pointer.
    QPointer<AudioDownloadModel> self(this);
    QThreadPool::globalInstance()->start([self, request, stop = quitting.token(),
                                          onFinished = std::move(onFinished)] {
        const AudioDownloadRun::Result result = AudioDownloadRun::run(request, stop);
        postToMainThread(self, [result, onFinished](AudioDownloadModel& model) {
            // Lowered before anything else, so onFinished may start the next download at once.
            model.setWorking(false);
            if (!result.launched) {
                model.setMessage(QStringLiteral("Could not launch downloader: ") + result.launchError);
                return;
            }
            if (result.exitedCleanly && result.file && result.readable) {
                model.setProgress(1);
                model.setMessage(QStringLiteral("Saved to Downloads: ") + QFileInfo(*result.file).fileName());
                if (onFinished)
                    onFinished(*result.readable);
                return;
            }
            // Also reached after a clean exit that yielded no file or no readable result. Progress
            // then stays at 0.
            model.setMessage(AudioDownloadRun::failureMessage(result.outputTail));
        });
    });
}

std::optional<QString> AudioDownloadModel::executable(const QString& name)
{
    // The app's own tools directory is tried before any install folder.
    QStringList candidates{AppPaths::toolsDirectory() + QLatin1Char('/') + name};
    for (const QString& folder : installFolders())
        candidates << folder + QLatin1Char('/') + name;
    for (const QString& path : candidates) {
        const QFileInfo info(path);
        // Directories often carry the execute bit too, hence the isFile test; it follows links, so
        // a linked tool is accepted.
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

void AudioDownloadModel::setInstallFolders(const QStringList& folders)
{
    // Folders are read at each lookup, so a change counts from the next download; an empty list
    // brings the standard ones back.
    installFolderOverride() = folders;
}
