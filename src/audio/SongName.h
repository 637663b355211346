#pragma once

#include <QRegularExpression>
#include <QString>
#include <optional>

// Rules for song file names. A song file may carry a copy prefix — a UUID in its
// 8-4-4-4-12 hexadecimal form and a dash — in front of its own name; it is hidden
// in what the user sees and looked past when a remembered file is found again.
//
// All functions may be called from any thread. `locate` and `openable` touch the
// file system and may block briefly.
namespace SongName
{

// The copy prefix, anchored at the start, hexadecimal digits in either case.
// Compiled once on first use.
const QRegularExpression& copyPrefix();

// `name` without its copy prefix; unchanged when there is none or when nothing
// would be left after it. Only the first prefix is removed.
QString clean(const QString& name);

// For a remembered path whose file name carries the prefix: the path of the
// unprefixed name in the Downloads folder when something of that name exists
// there; otherwise `path` unchanged.
QString locate(const QString& path);

// A location the current user can read the file at: `path` itself when it is
// readable, otherwise a copy in a fresh folder (named by an upper-case UUID) in
// the temporary folder. Absent when no copy could be made. The copy belongs to
// the caller.
std::optional<QString> openable(const QString& path);

} // namespace SongName
