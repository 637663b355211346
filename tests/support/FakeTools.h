#pragma once

#include <QByteArray>
#include <QString>

// Stand-ins for helper programs, written by the tests that need them.
namespace fixtures
{

// Writes `body` as an executable /bin/sh script at `path` (the "#!" line is added)
// and returns the path. Throws std::runtime_error when it cannot be written.
QString writeScript(const QString& path, const QByteArray& body);

} // namespace fixtures
