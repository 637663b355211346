#pragma once

#include <QString>
#include <QStringList>

// What earlier runs of the program left behind when they died mid-work (killed,
// crashed, switched off): an export's hidden file beside the user's file, a render
// in the temporary folder, a separation's hidden staging folder, which can hold a
// whole stem set. Every one of them was claimed (TemporaryClaim) while it was
// written; a claim whose owner is gone is removed here. Staging folders of the
// stems folder (".Local-" + UUID) are also removed when no running copy of the
// program claims them, which catches those left by copies that kept no claims.
namespace Leftovers
{

// Removes them now and returns the paths removed. Export files are looked for in
// `exportFolders` besides the home, Downloads and Music folders, the stems folder
// and its sets. Blocks on the file system (a staging folder may hold hundreds of
// megabytes): any thread but the main one.
QStringList removeAbandoned(const QStringList& exportFolders = {});

// Runs removeAbandoned() on a background thread and returns at once. The main
// window calls it once when it starts, with the folders of its recent sessions.
void removeAbandonedInBackground(const QStringList& exportFolders = {});

} // namespace Leftovers
