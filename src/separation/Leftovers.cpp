#include "separation/Leftovers.h"

#include "platform/AppPaths.h"
#include "platform/TemporaryClaim.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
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

} // namespace

namespace Leftovers
{

QStringList removeAbandoned()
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
    return removed;
}

void removeAbandonedInBackground()
{
    QThreadPool::globalInstance()->start([] { removeAbandoned(); });
}

} // namespace Leftovers
