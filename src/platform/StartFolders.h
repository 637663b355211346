#pragma once

#include <QString>
#include <QStringList>

// Where the file dialogs start, so they open where a user's files are and never in
// the program's working directory. Opening starts in the folder of the last opened
// song, else the Music folder, else home; saving in the last folder saved into, else
// the folder the caller proposes (the song's), else where opening would start.
// The remembered folders are kept in the settings. Main thread.
namespace StartFolders
{

// The first of `candidates` that is an existing folder; home when none is.
QString firstExisting(const QStringList& candidates);

QString forOpening();
QString forSaving(const QString& proposed);

// Remember the folder of `file` (a song just opened, a file just saved).
void songOpened(const QString& file);
void saved(const QString& file);

} // namespace StartFolders
