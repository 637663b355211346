#pragma once

#include <QString>
#include <QStringList>

// The YouTube sheet's texts, sizes and control rules, apart from its widgets so a
// table test can drive them.
namespace YouTubeSheetRules
{

inline const QString title = QStringLiteral("Search YouTube");
inline const QString searchPlaceholder = QStringLiteral("Artist or song title");
inline const QString linkPrompt = QStringLiteral("Click a video above, or paste its link:");
inline const QString importTitle = QStringLiteral("Import Downloaded Audio…");
inline const QString updateTitle = QStringLiteral("Check for yt-dlp Update");
inline const QString updateHelp = QStringLiteral(
    "Downloads the newest yt-dlp from GitHub if there is one. Do this if YouTube downloads stop working.");
inline const QString rightsNotice =
    QStringLiteral("Download only content you have rights or permission to save.");
inline const QString noFolder = QStringLiteral("Select your Downloads folder to save audio.");
inline const QStringList formats{QStringLiteral("WAV"), QStringLiteral("MP3")};
inline const QString searchFailed =
    QStringLiteral("YouTube couldn’t be reached. Check your internet connection, then search again.");

// Layout, in logical pixels.
constexpr int padding = 18;
constexpr int spacing = 12;
constexpr int sheetMinimumWidth = 620;
constexpr int sheetIdealWidth = 720;
constexpr int sheetMinimumHeight = 600;
constexpr int webMinimumHeight = 360;
constexpr int cornerRadius = 10;
constexpr int cardPadding = 12;
constexpr int cardSpacing = 8;
constexpr int linkRowSpacing = 10;
constexpr int messageRowSpacing = 8;
constexpr int statusWidth = 300; // the update status in the tools row
constexpr int messageLines = 4;  // the download message's most lines

// The link field's placeholder: a watch address with an ellipsis for the id.
QString linkPlaceholder();

// The Download button's text while a download runs, and otherwise.
QString downloadTitle(bool working);

// Download can be pressed with any text in the link field, blanks included (the
// model then says what is wrong), and never while a download runs.
bool downloadEnabled(const QString& link, bool working);

// The song player's status after an import: failure texts.
QString importFailed(const QString& fileName);

} // namespace YouTubeSheetRules
