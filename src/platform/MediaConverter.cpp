/*
 * Finds ffmpeg by testing two paths afresh on each call, the second of which can be redirected.
 */
#include "platform/MediaConverter.h"

#include "platform/AppPaths.h"

#include <QFileInfo>

namespace
{

// Empty means not redirected. No lock guards this text, so setting it must not overlap a lookup.
QString& systemPathOverride()
{
    static QString path;
    return path;
}

} // namespace

namespace MediaConverter
{

std::optional<QString> executable()
{
    const QString& system = systemPathOverride();
    // Array order is the order of preference.
    const QString candidates[] = {AppPaths::toolsDirectory() + QStringLiteral("/ffmpeg"),
                                  system.isEmpty() ? QStringLiteral("/usr/bin/ffmpeg") : system};
    for (const QString& path : candidates) {
        const QFileInfo info(path);
        if (info.isFile() && info.isExecutable())
            return path;
    }
    return std::nullopt;
}

void setSystemPath(const QString& path)
{
    systemPathOverride() = path;
}

} // namespace MediaConverter
