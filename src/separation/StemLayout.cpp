/*
 * Gives each stem layout its stored text, its display wording and its list of stem names, forms
 * file names from stem names, and keeps the user's choice in QSettings. setSaved writes the text
 * from rawValue and saved compares against the same words, so a change to one has to be made in
 * both.
 */
#include "separation/StemLayout.h"

#include <QSettings>

namespace
{

// Under a different key an earlier choice is no longer found, and saved falls back to best4.
const QString settingsKey = QStringLiteral("Quillmarsh.StemLayout.v1");

} // namespace

std::optional<StemLayout> StemLayout::fromRawValue(const QString& rawValue)
{
    for (const StemLayout layout : allCases()) {
        // The match is exact and case-sensitive: "six" is found, "Six" gives nothing.
        if (layout.rawValue() == rawValue)
            return layout;
    }
    return std::nullopt;
}

QString StemLayout::rawValue() const
{
    switch (value) {
    case best4:
        return QStringLiteral("best4");
    case fast4:
        return QStringLiteral("fast4");
    case six:
        return QStringLiteral("six");
    }
    // Reached only when the value is none of the cases above.
    return {};
}

QString StemLayout::title() const
{
    switch (value) {
    case best4:
        return QStringLiteral("4 Stems \u00B7 Best");
    case fast4:
        return QStringLiteral("4 Stems \u00B7 Fast");
    case six:
        return QStringLiteral("6 Stems");
    }
    return {};
}

QString StemLayout::detail() const
{
    switch (value) {
    case best4:
        return QStringLiteral("Vocals, bass, drums, other. Cleanest result, slowest.");
    case fast4:
        return QStringLiteral("Vocals, bass, drums, other. About 4\u00D7 faster, slightly less clean.");
    case six:
        return QStringLiteral("Adds guitar and piano tracks. Piano separation is less reliable.");
    }
    return {};
}

const QStringList& StemLayout::names() const
{
    // best4 and fast4 differ in speed and quality but produce the same four stems.
    return value == six ? sixNames() : fourNames();
}

const QStringList& StemLayout::fourNames()
{
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid.
    static const QStringList names = {QStringLiteral("vocals"), QStringLiteral("bass"),
                                      QStringLiteral("drums"), QStringLiteral("other")};
    return names;
}

const QStringList& StemLayout::sixNames()
{
    static const QStringList names = {QStringLiteral("vocals"), QStringLiteral("guitar"),
                                      QStringLiteral("piano"),  QStringLiteral("bass"),
                                      QStringLiteral("drums"),  QStringLiteral("other")};
    return names;
}

QString StemLayout::capitalized(const QString& stemName)
{
    // Lower-casing first evens out mixed input: "LEAD vocals" becomes "Lead Vocals". Only white
    // space starts a new word, so "half-time" becomes "Half-time".
    QString result = stemName.toLower();
    bool wordStart = true;
    for (QChar& c : result) {
        if (c.isSpace()) {
            wordStart = true;
        } else if (wordStart) {
            c = c.toUpper();
            wordStart = false;
        }
    }
    return result;
}

QString StemLayout::fileName(const QString& stemName, const QString& extension)
{
    return capitalized(stemName) + QLatin1Char('.') + extension;
}

StemLayout StemLayout::saved()
{
    const QVariant stored = QSettings().value(settingsKey);
    // A missing entry or one of another type counts as no choice; unknown text ends in the same
    // default below.
    if (stored.typeId() != QMetaType::QString)
        return best4;
    const QString text = stored.toString();
    if (text == QLatin1String("six"))
        return six;
    if (text == QLatin1String("fast4"))
        return fast4;
    return best4;
}

void StemLayout::setSaved(StemLayout layout)
{
    QSettings().setValue(settingsKey, layout.rawValue());
}
