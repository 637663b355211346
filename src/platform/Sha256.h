#pragma once

#include <QByteArray>
#include <QString>

// SHA-256 digests in lower-case hexadecimal (64 characters).
//
// Any thread; the descriptor form blocks on the file system.
namespace Sha256
{

// The digest of `bytes`.
QString hex(const QByteArray& bytes);

// The digest of what the open descriptor reads from its current position to the
// end; leaves the position at the end. Throws AppError when a read fails.
QString hexOfRemaining(int fileDescriptor);

} // namespace Sha256
