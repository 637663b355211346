#pragma once

#include <QString>
#include <optional>

class FolderChooser;

// The user's permission to save into their Downloads folder: a folder chosen once and
// remembered as a plain path in the settings under "GorvaneDownloadsFolderBookmarkV1".
// A chosen folder is accepted when it is the desktop's own download folder (whatever
// its localised name) or when its last component is exactly "Downloads".
//
// Main thread only: the chooser is modal and the settings are written at once.
namespace DownloadsAccess
{

inline const QString settingsKey = QStringLiteral("GorvaneDownloadsFolderBookmarkV1");

// The remembered folder, or nothing when none is remembered or it no longer exists
// as a folder (a stale choice counts as missing). Never asks.
std::optional<QString> folder();

// The desktop's own download folder (XDG) when it exists and can be written to.
std::optional<QString> desktopFolder();

// The remembered folder, else the desktop's download folder without asking, else the
// user's choice through `chooser`, remembered when accepted. Nothing when the user
// cancels or chooses a folder that is not accepted; then nothing is stored and the
// next request asks again.
std::optional<QString> requestFolder(FolderChooser& chooser);

// Whether a chosen folder may serve as the Downloads folder.
bool isAcceptable(const QString& path);

} // namespace DownloadsAccess
