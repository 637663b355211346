#pragma once

#include <QColor>
#include <QPen>
#include <QString>
#include <optional>

struct RecentSession;

// What the window header, the song bar, the start screen and the recent list show,
// as plain functions of the window's state, so the texts and rules are checked
// without a window. Pure; any thread (dropFramePen: main thread, it makes a QPen).
namespace WindowTexts
{

inline constexpr int recentMenuLimit = 12; // entries in the header's "Recent" menu
inline constexpr int startScreenRows = 6;  // recent rows on the start screen
inline constexpr qreal dropFrameRadius = 20;
inline constexpr qreal dropFrameLineWidth = 2;
inline constexpr qreal dropFrameDash = 8; // points
inline constexpr qreal dropFrameGap = 6;  // points

inline const QString workspaceHelp = QStringLiteral("Switch views  (Ctrl+1 / Ctrl+2)");
inline const QString youTubeHelp = QStringLiteral("Search YouTube and download audio  (Ctrl+Shift+Y)");
inline const QString openSongHelp = QStringLiteral("Open a WAV, AIFF or MP3 file  (Ctrl+O)");
inline const QString recentHelp = QStringLiteral("Reopen a recent song with all its settings");
inline const QString removeRowHelp = QStringLiteral("Remove from this list (the files are kept)");

// The stems studio's segment: "Studio Stems (6)" once a stem set is loaded or its rows
// are shown, else "Studio Stems".
QString stemsSegmentTitle(qsizetype stemCount, double mixerDurationSeconds, bool showsStemRows);

// The song bar's name: the stem set's song in the stems studio with a set loaded
// ("Saved stem set" without a name), else the song player's file name.
QString songBarName(bool mixSelected, double mixerDurationSeconds, const std::optional<QString>& mixSongName,
                    const QString& fileName);

// The song bar shows while something is loaded or loading or the stems studio is
// chosen; the start screen exactly when it does not.
bool songBarShown(bool songLoaded, bool busy, bool mixSelected);

// `text` for a menu item or a button, where a lone "&" would mark a shortcut letter
// and vanish: every "&" doubled, so "Simon & Garfunkel" shows as typed.
QString shownAsTyped(QString text);

// A "Recent" menu item: "Title  —  summary  ·  when", shown as typed.
QString recentMenuTitle(const QString& title, const QString& summary, const QString& when);

// The start screen's link to the reloaded stem set: "Open your last stems · Name",
// shown as typed.
QString lastStemsTitle(const std::optional<QString>& mixSongName);

// A recent row's help text: the song's path, else the stem folder, else nothing.
QString recentRowHelp(const RecentSession& session);

// The start screen's dashed frame: 2 points wide, dashes of 8 and gaps of 6. Qt
// measures dash patterns in pen widths, so the pattern is 4 and 3.
QPen dropFramePen(bool targeted, const QColor& accent);

} // namespace WindowTexts
