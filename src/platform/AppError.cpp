/*
 * Builds each kind of AppError from a domain, a code and a text, all through the one constructor.
 */
#include "platform/AppError.h"

#include <QFileInfo>

#include <cstring>

// `utf8` is made from the member `text`, since `message` has already been moved from; this needs
// `text` to stay declared before `utf8`, and it keeps what() free of conversions.
AppError::AppError(QString message, QString domain, int code)
    : text(std::move(message)), errorDomain(std::move(domain)), errorCode(code), utf8(text.toUtf8())
{
}

AppError AppError::gorvane(int code, QString message)
{
    return AppError(std::move(message), gorvaneDomain, code);
}

AppError AppError::file(FileError kind, QString message)
{
    return AppError(std::move(message), fileDomain, static_cast<int>(kind));
}

AppError AppError::fileNotSaved(const QString& path)
{
    return file(FileError::fileWriteUnknown,
                QStringLiteral("The file “%1” couldn’t be saved.").arg(QFileInfo(path).fileName()));
}

AppError AppError::posix(int errorNumber)
{
    return AppError(QString::fromLocal8Bit(std::strerror(errorNumber)) + QLatin1Char('.'), posixDomain,
                    errorNumber);
}

AppError AppError::cancelled()
{
    return AppError(QStringLiteral("Cancelled."), cancellationDomain, 1);
}
