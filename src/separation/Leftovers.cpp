#include "separation/Leftovers.h"

#include "platform/AppPaths.h"
#include "platform/TemporaryClaim.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>

namespace
{

// The hidden staging folders of the stems folder, listed before the live claims are
// read: a run that starts after the listing is not in it, and one that started
// before had claimed its folder before creating it.
QStringList stagingFolders()
{
    static const QRegularExpression stageName(
        QRegularExpression::anchoredPattern(QStringLiteral("\\.Local-[0-9A-Fa-f-]{36}")));
    QStringList folders;
    const QFileInfoList entries =
        QDir(AppPaths::stemsDirectory()).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (stageName.match(entry.fileName()).hasMatch() && entry.isDir() && !entry.isSymLink())
            folders.append(entry.absoluteFilePath());
    }
    return folders;
}

// The folders searched for the hidden files of exports, each once.
QStringList exportFoldersWith(const QStringList& given)
{
    QStringList folders = given;
    folders << QDir::homePath() << AppPaths::downloadsDirectory()
            << QStandardPaths::writableLocation(QStandardPaths::MusicLocation) << AppPaths::stemsDirectory();
    for (const QFileInfo& set :
         QDir(AppPaths::stemsDirectory()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!set.isSymLink())
            folders << set.absoluteFilePath();
    }
    QStringList unique;
    for (const QString& folder : std::as_const(folders)) {
        const QString clean = QDir::cleanPath(folder);
        if (!folder.isEmpty() && !unique.contains(clean))
            unique << clean;
    }
    return unique;
}

// The hidden working files of a song export (the chosen name, cut short only where
// the system's limit on names demands it) and of a stem export.
bool isExportWorkingFile(const QString& name)
{
    static const QRegularExpression songExport(
        QStringLiteral("^\\..+\\.(wav|aif|aiff|mp3)\\.[A-Za-z0-9]{6}\\.\\1$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression cutSongExport(
        QStringLiteral("^\\..+\\.[A-Za-z0-9]{6}\\.(wav|aif|aiff|mp3)$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression stemExport(
        QStringLiteral("^\\.Gorvane-export-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}(\\.[^.]+)?$"));
    constexpr qsizetype cutNameBytes = 240; // a chosen name cut to fit is about this long
    return stemExport.match(name).hasMatch() || songExport.match(name).hasMatch() ||
           (cutSongExport.match(name).hasMatch() && QFile::encodeName(name).size() >= cutNameBytes);
}

} // namespace

namespace Leftovers
{

QStringList removeAbandoned(const QStringList& exportFolders)
{
    const QStringList stages = stagingFolders();
    QStringList removed = TemporaryClaim::removeAbandoned();
    QStringList alive;
    for (const QString& path : TemporaryClaim::claimedPaths())
        alive.append(QDir::cleanPath(path));
    for (const QString& stage : stages) {
        if (alive.contains(QDir::cleanPath(stage)) || removed.contains(stage))
            continue;
        if (QDir(stage).removeRecursively())
            removed.append(stage);
    }
    for (const QString& folder : exportFoldersWith(exportFolders)) {
        const QDir dir(folder);
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            // A file with a live note is at work even before its writer locks it.
            if (isExportWorkingFile(name) && !alive.contains(QDir::cleanPath(dir.filePath(name))) &&
                TemporaryClaim::removeIfUnlocked(dir.filePath(name)))
                removed.append(dir.filePath(name));
        }
    }
    return removed;
}

void removeAbandonedInBackground(const QStringList& exportFolders)
{
    QThreadPool::globalInstance()->start([exportFolders] { removeAbandoned(exportFolders); });
}

} // namespace Leftovers
