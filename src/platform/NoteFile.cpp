/*
 * Writes the text to a temporary file beside the target and renames it into place only if the full
 * byte count was accepted.
 */
#include "platform/NoteFile.h"

#include <QFile>
#include <cstdio>

void writeNoteFile(const QString& path, const QString& text)
{
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    const QByteArray bytes = text.toUtf8();
    const bool written = file.write(bytes) == bytes.size();
    // Closing flushes QFile's buffer, which has to happen before the rename shows the file to
    // readers.
    file.close();
    if (written)
        std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData());
}
