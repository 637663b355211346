#pragma once

#include <QString>
#include <exception>

// The one error type of the program. It carries the text shown to the user and,
// where the failure has a stable identity, a domain and a code ("Gorvane" 38, say).
// Models catch it and publish `message()` as a status line; it is never shown as
// rich text.
class AppError : public std::exception
{
public:
    explicit AppError(QString message, QString domain = {}, int code = 0);

    // An error of the program's own domain "Gorvane" with its code and text.
    static AppError gorvane(int code, QString message);

    // Audio-file failures that are not the program's own.
    enum class FileError { fileReadUnknown = 1, fileReadCorruptFile = 2, fileWriteUnknown = 3 };
    static AppError file(FileError kind, QString message);
    // fileWriteUnknown: "The file “<name>” couldn’t be saved." for the file at `path`.
    static AppError fileNotSaved(const QString& path);

    // A failed system call, in the domain "POSIX" with `errno` as its code and the
    // system's own wording as its text.
    static AppError posix(int errorNumber);

    // The error a cancelled background task ends with. Callers that cancelled the
    // work drop it; it is never a failure to report.
    static AppError cancelled();
    bool isCancellation() const noexcept { return errorDomain == cancellationDomain; }

    const QString& message() const noexcept { return text; }
    const QString& domain() const noexcept { return errorDomain; }
    int code() const noexcept { return errorCode; }

    const char* what() const noexcept override { return utf8.constData(); }

    static inline const QString gorvaneDomain = QStringLiteral("Gorvane");
    static inline const QString fileDomain = QStringLiteral("AudioFile");
    static inline const QString posixDomain = QStringLiteral("POSIX");
    static inline const QString cancellationDomain = QStringLiteral("Cancellation");

private:
    QString text;
    QString errorDomain;
    int errorCode = 0;
    QByteArray utf8;
};
