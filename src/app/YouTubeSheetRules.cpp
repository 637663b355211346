/*
 * Builds the sheet's value-dependent texts and decides when Download can be pressed; the functions
 * keep no state, so equal arguments give equal results.
 */
#include "app/YouTubeSheetRules.h"

#include "download/YouTubeAddress.h"

namespace YouTubeSheetRules
{

QString linkPlaceholder()
{
    return YouTubeAddress::youtubeOrigin + QStringLiteral("/watch?v=…");
}

QString downloadTitle(bool working)
{
    return working ? QStringLiteral("Downloading…") : QStringLiteral("Download");
}

bool downloadEnabled(const QString& link, bool working)
{
    return !link.isEmpty() && !working;
}

QString importFailed(const QString& fileName)
{
    return QStringLiteral("Import failed: couldn't read ") + fileName + QLatin1Char('.');
}

} // namespace YouTubeSheetRules
