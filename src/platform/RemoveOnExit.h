#pragma once

#include <QFile>
#include <QStringList>

#include <unistd.h>

// Removes the listed files when the scope ends, however it ends; a file that is not
// there, or cannot be removed, is passed over.
class RemoveOnExit
{
public:
    explicit RemoveOnExit(QStringList paths) : paths(std::move(paths)) {}
    explicit RemoveOnExit(const QString& path) : paths{path} {}
    ~RemoveOnExit()
    {
        for (const QString& path : paths)
            ::unlink(QFile::encodeName(path).constData());
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    QStringList paths;
};
