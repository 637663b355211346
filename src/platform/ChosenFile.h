#pragma once

#include "platform/AppError.h"

#include <QString>
#include <QStringList>

// Rules for writing a file at a place the user chose: the export is made in a hidden
// file beside it and renamed over it only once complete. These keep what the user
// sees about that file in terms of the file they chose.
namespace ChosenFile
{

// Throws AppError when `destination` is an existing file the user made read-only
// (no write permission in its mode, or none for this user): replacing it by a rename
// would silently undo that. A missing destination passes. Any thread.
void checkReplaceable(const QString& destination);

// Copies the file `from` to `to` (created or truncated), synced to the disk before it
// counts as written. Throws AppError naming `to` with the system's reason ("No space
// left on device"). Any thread; blocks while copying.
void copy(const QString& from, const QString& to);

// `error` with every mention of a hidden working file (by path or by file name)
// replaced by the chosen file's name, so that "The file “.take.wav.a1B2c3.wav”
// couldn’t be saved." reads "The file “take.wav” couldn’t be saved.".
AppError aboutChosenFile(const AppError& error, const QStringList& workingPaths, const QString& destination);

} // namespace ChosenFile
