/*
 * Strips a leading UUID and dash from a file name, and looks for the stripped name in Downloads
 * when a remembered path carries one. locate relies on clean for the name and then asks the file
 * system; openable works separately, testing read access and copying only when that fails.
 */
#include "audio/SongName.h"

#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <unistd.h>

namespace SongName
{

const QRegularExpression& copyPrefix()
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}-"));
    return pattern;
}

QString clean(const QString& name)
{
    const QRegularExpressionMatch match = copyPrefix().match(name);
    // A match ends at 37 (36 UUID characters and the dash), so a name of just those 37 characters
    // stays whole instead of becoming empty.
    if (match.hasMatch() && match.capturedEnd() < name.size())
        return name.mid(match.capturedEnd());
    return name;
}

QString locate(const QString& path)
{
    // cleanPath drops a trailing slash, so the last component is the name itself.
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    const QString cleaned = clean(name);
    if (cleaned == name)
        return path;
    const QString candidate = QDir(AppPaths::downloadsDirectory()).filePath(cleaned);
    return QFileInfo::exists(candidate) ? candidate : path;
}

std::optional<QString> openable(const QString& path)
{
    if (::access(QFile::encodeName(path).constData(), R_OK) == 0)
        return path;
    const QString folder = QDir(AppPaths::temporaryDirectory())
                               .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    if (!QDir().mkpath(folder))
        return std::nullopt;
    const QString copy = QDir(folder).filePath(QFileInfo(QDir::cleanPath(path)).fileName());
    // QFile::copy refuses to overwrite, so the fresh folder lets the copy keep its file name.
    if (!QFile::copy(path, copy))
        return std::nullopt;
    return copy;
}

} // namespace SongName
