#pragma once

#include <QByteArray>
#include <QString>

// Plain files for tests of file handling.
namespace fixtures
{

// Replaces the file at `path` with `bytes`; throws when it cannot be written.
void writeBytes(const QString& path, const QByteArray& bytes);

// Adds `bytes` to the end of the file at `path`, creating it when missing; throws
// when it cannot be written.
void appendBytes(const QString& path, const QByteArray& bytes);

// The whole file, or nothing when it cannot be read.
QByteArray readBytes(const QString& path);

} // namespace fixtures
