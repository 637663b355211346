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

} // namespace StemSetFiles
