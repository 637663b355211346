/*
 * Writes and reads small files whole, with both writers sharing one checked helper.
 */
#include "FileFixtures.h"

#include <QFile>
#include <stdexcept>

namespace fixtures
{

namespace
{

void writeWith(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode)
{
    QFile file(path);
    // A write that stores only part of the bytes counts as a failure too.
    if (!file.open(QIODevice::WriteOnly | mode) || file.write(bytes) != bytes.size())
        throw std::runtime_error("could not write " + path.toStdString());
}

} // namespace

void writeBytes(const QString& path, const QByteArray& bytes)
{
    writeWith(path, bytes, QIODevice::Truncate);
}

void appendBytes(const QString& path, const QByteArray& bytes)
{
    writeWith(path, bytes, QIODevice::Append);
}

QByteArray readBytes(const QString& path)
{
    QFile file(path);
    // A missing file and an empty one both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace fixtures
