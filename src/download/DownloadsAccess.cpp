/*
 * Settles which folder songs are saved in. requestFolder() tries the remembered path, then the
 * desktop's download folder, and opens the chooser only when neither will do. Only an accepted
 * choice is written to the settings; the desktop folder is looked up afresh on each request.
 */
#include "download/DownloadsAccess.h"

#include "platform/FolderChooser.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace DownloadsAccess
{

std::optional<QString> folder()
{
    const QString path = QSettings().value(settingsKey).toString();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return std::nullopt;
    return path;
}

bool isAcceptable(const QString& path)
{
    const QFileInfo chosen(path);
    if (chosen.fileName() == QLatin1String("Downloads"))
        return true;
    // The desktop's own download folder may carry a localised name ("Téléchargements").
    const QString desktopDownloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // XDG turns a user folder off by pointing it at the home folder, so that value must not make
    // the whole home folder acceptable.
    if (desktopDownloads.isEmpty() || QDir::cleanPath(desktopDownloads) == QDir::homePath())
        return false;
    // Canonical paths resolve symbolic links, so a link to the download folder is accepted. A path
    // that doesn't exist gives an empty result, and without the first test two such paths would
    // compare equal.
    const QString canonical = chosen.canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(desktopDownloads).canonicalFilePath();
}

std::optional<QString> desktopFolder()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (path.isEmpty() || QDir::cleanPath(path) == QDir::homePath())
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.isDir() || !info.isWritable())
        return std::nullopt;
    return path;
}

std::optional<QString> requestFolder(FolderChooser& chooser)
{
    if (const std::optional<QString> remembered = folder())
        return remembered;
    // Nothing to ask while the desktop's own download folder can take the songs.
    if (const std::optional<QString> desktop = desktopFolder())
        return desktop;
    FolderChooser::Request request;
    request.message = QStringLiteral("Choose the Downloads folder to save songs in.");
    request.prompt = QStringLiteral("Use This Folder");
    request.directory = QDir::homePath();
    const std::optional<QString> chosen = chooser.chooseFolder(request);
    if (!chosen || chosen->isEmpty() || !isAcceptable(*chosen))
        return std::nullopt;
    QSettings settings;
    settings.setValue(settingsKey, *chosen);
    settings.sync();
    return chosen;
}

} // namespace DownloadsAccess
