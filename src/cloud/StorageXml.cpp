/*
 * Builds the tree in one pass over the bytes, with a stack of the elements still open. A start tag
 * pushes an element, text goes to the top one, and an end tag pops it into its parent or, when the
 * stack is empty, makes it the root.
 */
#include "cloud/StorageXml.h"

#include <QXmlStreamReader>

// The pointer leads into `children`, so it is valid only while this element lives and its list is
// unchanged.
const StorageXml* StorageXml::child(const QString& localName) const
{
    for (const StorageXml& element : children) {
        if (element.name == localName)
            return &element;
    }
    return nullptr;
}

StorageXml StorageXml::parse(const QByteArray& bytes)
{
    QXmlStreamReader reader(bytes);
    QList<StorageXml> open;
    std::optional<StorageXml> root;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // The tree is built, and later freed, one level per element: a reply
            // nested without end would need memory and stack without end.
            if (open.size() >= maxDepth)
                throw AppError(QStringLiteral("The reply nests its elements too deeply."),
                               QStringLiteral("XML"), int(QXmlStreamReader::CustomError));
            open.append(StorageXml{reader.name().toString(), {}, {}});
            break;
        case QXmlStreamReader::Characters:
            // Text may arrive in several pieces, around child elements for instance, so it is
            // appended.
            if (!open.isEmpty())
                open.last().text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            StorageXml done = open.takeLast();
            if (open.isEmpty())
                root = std::move(done);
            else
                open.last().children.append(std::move(done));
            break;
        }
        default:
            break;
        }
    }
    // A completed root is not enough: an error after it, such as a second top-level element, still
    // fails the parse.
    if (reader.hasError() || !root)
        throw AppError(reader.hasError() ? reader.errorString()
                                         : QStringLiteral("The reply holds no XML element."),
                       QStringLiteral("XML"), int(reader.error()));
    return *root;
}

std::optional<StorageXml> StorageXml::tryParse(const QByteArray& bytes)
{
    try {
        return parse(bytes);
    } catch (const AppError&) {
        return std::nullopt;
    }
}
