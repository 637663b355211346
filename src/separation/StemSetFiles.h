#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Finding the stems of a stem-set folder on disk: one file <Name>.<ext> per stem
// name, each passing the stem-file check.
//
// Any thread; blocks on the file system (one header read per stem).
namespace StemSetFiles
{

// True when every name's file in `folder` passes the stem-file check; stops at the
// first that does not. An empty list passes.
bool allValid(const QString& folder, const QStringList& stemNames, const QString& extension);

// The six-stem names when all six files are good, else the four-stem names when those
// four are, else nothing.
std::optional<QStringList> savedNames(const QString& folder, const QString& extension);

// The first of `stemNames` whose file in `folder` does not play the set's length:
// `songSeconds` when known, and in any case the length of the longest stem (every
// stem of a set is as long as the song it came from). A stem's length is what decodes
// (a file cut short can keep a header that promises the whole length): one seek to
// the end of an honest file, the whole file otherwise, the stems in parallel. A stem
// that cannot be decoded counts as short. Nothing when every stem plays the length.
std::optional<QString> shortStem(const QString& folder, const QStringList& stemNames,
                                 const QString& extension, std::optional<double> songSeconds = std::nullopt);

// What the user reads about a stem that does not play the song's length.
QString shortStemText(const QString& name);

} // namespace StemSetFiles
