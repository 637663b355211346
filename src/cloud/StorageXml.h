#pragma once

#include "platform/AppError.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// The store's XML replies as a small tree of elements, read with QXmlStreamReader,
// which never loads external entities. Only what the client needs: local names,
// direct text and child elements in order.
struct StorageXml {
    QString name; // local name
    QString text; // the element's own character data, children's excluded
    QList<StorageXml> children;

    // The first child element of that local name, or null.
    const StorageXml* child(const QString& localName) const;

    // The store's replies nest a few levels; deeper ones are refused.
    static constexpr qsizetype maxDepth = 64;

    // The root element of `bytes`. Throws AppError in the domain "XML" with the
    // reader's description when the bytes are not well-formed XML (an empty reply
    // included), or when elements nest more than `maxDepth` deep.
    static StorageXml parse(const QByteArray& bytes);
    // The same, absent instead of the error.
    static std::optional<StorageXml> tryParse(const QByteArray& bytes);
};
