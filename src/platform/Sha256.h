#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// SHA-256 digests in lower-case hexadecimal (64 characters).
//
// Any thread; the descriptor form blocks on the file system.
namespace Sha256
{

// The digest of `bytes`.
QString hex(const QByteArray& bytes);

// The digest of what the open descriptor reads from its current position to the
// end; leaves the position at the end. Throws AppError when a read fails.
// Reads in pieces of `chunkBytes`.
QString hexOfRemaining(int fileDescriptor, size_t chunkBytes = 1 << 16);

} // namespace Sha256
