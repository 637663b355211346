/*
 * Turns values passed in by the caller into labels, one visibility rule and a pen, keeping no
 * state between calls. The menu and link titles go through shownAsTyped as their last step, while
 * songBarName and recentRowHelp return names and paths unescaped.
 */
#include "app/WindowTexts.h"

#include "audio/RecentSession.h"
#include "views/Theme.h"

namespace WindowTexts
{

QString stemsSegmentTitle(qsizetype stemCount, double mixerDurationSeconds, bool showsStemRows)
{
    // With 6 names but duration 0 and no rows shown, the count stays hidden.
    if (stemCount > 0 && (mixerDurationSeconds > 0 || showsStemRows))
        return QStringLiteral("Studio Stems (%1)").arg(qlonglong(stemCount));
    return QStringLiteral("Studio Stems");
}

QString songBarName(bool mixSelected, double mixerDurationSeconds, const std::optional<QString>& mixSongName,
                    const QString& fileName)
{
    if (mixSelected && mixerDurationSeconds > 0)
        return mixSongName ? *mixSongName : QStringLiteral("Saved stem set");
    return fileName;
}

bool songBarShown(bool songLoaded, bool busy, bool mixSelected)
{
    return songLoaded || busy || mixSelected;
}

QString shownAsTyped(QString text)
{
    // Apply this once per text: a second pass would turn "&&" into "&&&&" and show two signs.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString recentMenuTitle(const QString& title, const QString& summary, const QString& when)
{
    return shownAsTyped(title + QStringLiteral("  —  ") + summary + QStringLiteral("  ·  ") + when);
}

QString lastStemsTitle(const std::optional<QString>& mixSongName)
{
    QString text = QStringLiteral("Open your last stems");
    if (mixSongName)
        text += QStringLiteral(" · ") + *mixSongName;
    return shownAsTyped(text);
}

QString recentRowHelp(const RecentSession& session)
{
    if (session.songPath)
        return *session.songPath;
    if (session.stemFolder)
        return *session.stemFolder;
    return QString();
}

QPen dropFramePen(bool targeted, const QColor& accent)
{
    QPen pen(targeted ? accent : Theme::white(0.12), dropFrameLineWidth);
    pen.setDashPattern({dropFrameDash / dropFrameLineWidth, dropFrameGap / dropFrameLineWidth});
    pen.setDashOffset(0);
    pen.setMiterLimit(10);
    // Flat caps end each dash at its length; square caps, the QPen default, would add 1 point at
    // both ends and shrink the gap from 6 to 4.
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

} // namespace WindowTexts
