/*
 * Builds the errors raised while a stem is checked, fetched or saved, pairing each kind with its
 * message. Only the size error carries byte counts; the other two leave both at 0, so check kind()
 * before using them.
 */
#include "separation/StemFileError.h"

StemFileError::StemFileError(Kind kind, QString text, int64_t actualBytes, int64_t expectedBytes)
    : AppError(std::move(text)), errorKind(kind), actual(actualBytes), expected(expectedBytes)
{
}

StemFileError StemFileError::size(int64_t actualBytes, int64_t expectedBytes)
{
    return StemFileError(Kind::size,
                         QStringLiteral("Received %1 of %2 bytes.").arg(actualBytes).arg(expectedBytes),
                         actualBytes, expectedBytes);
}

StemFileError StemFileError::unavailable(QString text)
{
    return StemFileError(Kind::unavailable, std::move(text));
}

StemFileError StemFileError::checksum()
{
    return StemFileError(
        Kind::checksum,
        QStringLiteral("The complete file's SHA-256 checksum differs from the GPU's original."));
}
