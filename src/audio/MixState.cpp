/*
 * Converts a mix to a JSON object and back, leaving the practice part to PracticeState and the
 * type checks to JsonFields. Writing and reading share the key constants, so changing one makes
 * records saved earlier fail to load.
 */
#include "audio/MixState.h"

#include "audio/JsonFields.h"

#include <QJsonArray>
#include <cmath>
#include <limits>

namespace
{
const QString practiceKey = QStringLiteral("practice");
const QString volumesKey = QStringLiteral("volumes");
const QString mutedKey = QStringLiteral("muted");
const QString soloedKey = QStringLiteral("soloed");

QStringList readNames(const QJsonObject& object, const QString& key)
{
    QStringList names;
    // An empty array gives an empty list. Order and duplicates are kept, and a single entry that
    // is not a string fails the whole record.
    for (const QJsonValue& value : JsonFields::requireArray(object, key)) {
        if (!value.isString())
            JsonFields::failDecode(key);
        names.append(value.toString());
    }
    return names;
}
} // namespace

QJsonObject MixState::toJson() const
{
    QJsonObject volumeObject;
    for (auto it = volumes.constBegin(); it != volumes.constEnd(); ++it)
        volumeObject.insert(it.key(), JsonFields::finiteNumber(it.value()));
    return QJsonObject{
        {practiceKey, practice.toJson()},
        {volumesKey, volumeObject},
        {mutedKey, QJsonArray::fromStringList(muted)},
        {soloedKey, QJsonArray::fromStringList(soloed)},
    };
}

MixState MixState::fromJson(const QJsonObject& object)
{
    MixState state;
    state.practice = PracticeState::fromJson(JsonFields::requireObject(object, practiceKey));
    const QJsonObject volumeObject = JsonFields::requireObject(object, volumesKey);
    for (auto it = volumeObject.constBegin(); it != volumeObject.constEnd(); ++it) {
        // A number too large for a float would turn into infinity here.
        const double volume = it.value().toDouble();
        if (!it.value().isDouble() || std::abs(volume) > std::numeric_limits<float>::max())
            JsonFields::failDecode(volumesKey);
        state.volumes.insert(it.key(), static_cast<float>(volume));
    }
    state.muted = readNames(object, mutedKey);
    state.soloed = readNames(object, soloedKey);
    return state;
}
