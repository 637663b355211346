/*
 * Picks the folder a file dialog starts in from remembered folders in the settings and from
 * fallbacks, and updates those folders after a file is opened or saved.
 */
#include "platform/StartFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace
{

const QString lastSongKey = QStringLiteral("files/lastSongFolder");
const QString lastSaveKey = QStringLiteral("files/lastSaveFolder");

void remember(const QString& key, const QString& file)
{
    // An empty name leaves the earlier folder in place; "/music/set/a.mid" stores "/music/set".
    if (!file.isEmpty())
        QSettings().setValue(key, QFileInfo(file).absolutePath());
}

} // namespace

namespace StartFolders
{

QString firstExisting(const QStringList& candidates)
{
    // A key never set reads as an empty string and is passed over, as is a folder deleted since.
    for (const QString& folder : candidates)
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return QDir(folder).absolutePath();
    return QDir::homePath();
}

QString forOpening()
{
    return firstExisting({QSettings().value(lastSongKey).toString(),
                          QStandardPaths::writableLocation(QStandardPaths::MusicLocation)});
}

QString forSaving(const QString& proposed)
{
    // forOpening() ends in the home folder at worst, so the list has a usable last entry.
    return firstExisting({QSettings().value(lastSaveKey).toString(), proposed, forOpening()});
}

void songOpened(const QString& file)
{
    remember(lastSongKey, file);
}

void saved(const QString& file)
{
    remember(lastSaveKey, file);
}

} // namespace StartFolders
