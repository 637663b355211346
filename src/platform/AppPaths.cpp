/*
 * Works out the program's folders on each call, so a redirection takes effect at once. A getter
 * first looks for a non-empty redirection in one shared record, then falls back to the
 * environment, the executable's place or the system's standard locations. Nothing here creates a
 * folder.
 */
#include "platform/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

struct Overrides {
    QString tools, data, downloads, stems;
};

// Built on first use, so it exists however early a caller comes.
Overrides& overrides()
{
    static Overrides value;
    return value;
}

} // namespace

namespace AppPaths {

QString toolsDirectory()
{
    if (!overrides().tools.isEmpty())
        return overrides().tools;
    const QString fromEnv = qEnvironmentVariable("QM_TOOLS_DIR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString besideExecutable = QCoreApplication::applicationDirPath() + QStringLiteral("/Tools");
    if (QDir(besideExecutable).exists())
        return besideExecutable;
    // The last resort, returned without checking that it exists. Cleaning folds the "..": an
    // executable in /usr/bin gives /usr/lib/quillmarsh/Tools.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/quillmarsh/Tools"));
}

QString dataDirectory()
{
    if (!overrides().data.isEmpty())
        return overrides().data;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Gorvane");
}

QString downloadsDirectory()
{
    if (!overrides().downloads.isEmpty())
        return overrides().downloads;
    QString path = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (path.isEmpty())
        path = QDir::homePath() + QStringLiteral("/Downloads");
    return path;
}

QString stemsDirectory()
{
    if (!overrides().stems.isEmpty())
        return overrides().stems;
    // Built on the getter, so redirecting the downloads folder moves the stems too, unless they
    // have their own redirection.
    return downloadsDirectory() + QStringLiteral("/Quillmarsh Stems");
}

QString temporaryDirectory()
{
    return QDir::tempPath();
}

void setToolsDirectory(const QString& path) { overrides().tools = path; }
void setDataDirectory(const QString& path) { overrides().data = path; }
void setDownloadsDirectory(const QString& path) { overrides().downloads = path; }
void setStemsDirectory(const QString& path) { overrides().stems = path; }

} // namespace AppPaths
