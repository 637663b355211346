/*
 * Turns a JSON manifest into a map from stem name to asset, and writes a single asset back as
 * JSON. read() works in two passes: decodeAsset() first gives every member its types, then the set
 * of names and the limits of each asset are checked. Unreadable JSON, wrong types and unknown
 * formats throw an AppError in the decoding domain, while a readable manifest that breaks the
 * later checks throws CloudFailure.
 */
#include "cloud/StemAsset.h"

#include "cloud/JsonNumber.h"
#include "separation/CloudFailure.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace
{

AppError decodingError(const QString& what)
{
    return AppError(QStringLiteral("The stem details could not be read: ") + what, StemAsset::decodingDomain);
}

// An absent key arrives here as an undefined value and is reported as not a number; 1.5 gets as
// far as the second test and is reported as not whole. `key` serves only the message.
int64_t wholeNumber(const QJsonValue& value, const QString& key)
{
    if (!value.isDouble())
        throw decodingError(QStringLiteral("“") + key + QStringLiteral("” is not a number."));
    const std::optional<int64_t> number = jsonWholeNumber(value);
    if (!number)
        throw decodingError(QStringLiteral("“") + key + QStringLiteral("” is not a whole number."));
    return *number;
}

StemAsset decodeAsset(const QJsonValue& value)
{
    if (!value.isObject())
        throw decodingError(QStringLiteral("an asset is not an object."));
    const QJsonObject object = value.toObject();
    const QJsonValue format = object.value(QStringLiteral("format"));
    if (!format.isString())
        throw decodingError(QStringLiteral("“format” is missing or not text."));
    const std::optional<StemAsset::Format> known = StemAsset::formatFromRawValue(format.toString());
    if (!known)
        throw decodingError(QStringLiteral("unknown format “") + format.toString() + QStringLiteral("”."));
    StemAsset asset;
    asset.format = *known;
    asset.bytes = wholeNumber(object.value(QStringLiteral("bytes")), QStringLiteral("bytes"));
    // Absent and null mean the same here, and leave the field empty for followsTheRules() to judge
    // by format.
    const QJsonValue frames = object.value(QStringLiteral("frames"));
    if (!frames.isUndefined() && !frames.isNull())
        asset.frames = wholeNumber(frames, QStringLiteral("frames"));
    const QJsonValue sha = object.value(QStringLiteral("sha256"));
    if (!sha.isUndefined() && !sha.isNull()) {
        if (!sha.isString())
            throw decodingError(QStringLiteral("“sha256” is not text."));
        asset.sha256 = sha.toString();
    }
    return asset;
}

// The size limits hold for every format and include both ends. Only wav may come without a digest,
// and only wv must state its frames.
bool followsTheRules(const StemAsset& asset)
{
    // Anchoring makes the 64 digits span the whole text; otherwise a longer string containing them
    // would match. Capital A to F are refused.
    static const QRegularExpression digest(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    if (asset.bytes < 45 || asset.bytes > 320'000'000)
        return false;
    if (asset.format != StemAsset::Format::wav && !(asset.sha256 && digest.match(*asset.sha256).hasMatch()))
        return false;
    // 39,690,000 frames are 15 minutes at 44,100 Hz.
    if (asset.format == StemAsset::Format::wv &&
        !(asset.frames && *asset.frames >= 1 && *asset.frames <= 39'690'000))
        return false;
    return true;
}

} // namespace

// Empty optionals are left out rather than written as null; decodeAsset() accepts either form.
QJsonObject StemAsset::json() const
{
    QJsonObject object{{QStringLiteral("format"), rawValue(format)},
                       {QStringLiteral("bytes"), qint64(bytes)}};
    if (frames)
        object.insert(QStringLiteral("frames"), qint64(*frames));
    if (sha256)
        object.insert(QStringLiteral("sha256"), *sha256);
    return object;
}

QMap<QString, StemAsset> StemAsset::read(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw decodingError(error.errorString() + QLatin1Char('.'));
    if (!document.isObject())
        throw decodingError(QStringLiteral("the manifest is not an object."));
    const QJsonObject object = document.object();
    QMap<QString, StemAsset> assets;
    for (auto it = object.begin(); it != object.end(); ++it)
        assets.insert(it.key(), decodeAsset(it.value()));

    static const QSet<QString> stems = {QStringLiteral("vocals"), QStringLiteral("bass"),
                                        QStringLiteral("drums"), QStringLiteral("other")};
    const QStringList keys = assets.keys();
    // Comparing whole sets refuses a missing stem as well as an extra one, so callers can count on
    // exactly these four keys.
    if (QSet<QString>(keys.begin(), keys.end()) != stems)
        throw CloudFailure(QStringLiteral("Invalid cloud stem details."));
    for (const StemAsset& asset : assets) {
        if (!followsTheRules(asset))
            throw CloudFailure(QStringLiteral("Invalid cloud stem details."));
    }
    return assets;
}
