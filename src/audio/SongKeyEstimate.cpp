/*
 * Converts a key analysis result to and from JSON, leaving the nested key and tuning objects to
 * their own types. Both directions share the member names below, so a change to one affects
 * reading and writing alike.
 */
#include "audio/SongKeyEstimate.h"

#include "audio/JsonFields.h"

namespace
{
const QString keyKey = QStringLiteral("key");
const QString tentativeKey = QStringLiteral("tentative");
const QString unreadableKey = QStringLiteral("unreadable");
const QString tuningKey = QStringLiteral("tuning");
} // namespace

QJsonObject SongKeyEstimate::toJson() const
{
    QJsonObject object;
    if (estimatedKey)
        object.insert(keyKey, estimatedKey->toJson());
    if (tentative)
        object.insert(tentativeKey, *tentative);
    if (unreadable)
        object.insert(unreadableKey, *unreadable);
    // A tuning without an offset is written as an empty object, which keeps it distinct from no
    // tuning at all when fromJson() reads it back.
    if (tuning)
        object.insert(tuningKey, tuning->toJson());
    return object;
}

SongKeyEstimate SongKeyEstimate::fromJson(const QJsonObject& object)
{
    std::optional<SongKey> key;
    if (const auto keyObject = JsonFields::optionalObject(object, keyKey))
        key = SongKey::fromJson(*keyObject);
    std::optional<ReferenceTuning> tuning;
    if (const auto tuningObject = JsonFields::optionalObject(object, tuningKey))
        tuning = ReferenceTuning::fromJson(*tuningObject);
    return SongKeyEstimate(key, JsonFields::optionalBool(object, tentativeKey),
                           JsonFields::optionalBool(object, unreadableKey), tuning);
}
