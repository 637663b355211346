/*
 * Checks a practice state and converts it to JSON and back under one set of member names, so
 * renaming a key here makes states already saved unreadable. Neither direction calls isValid: a
 * tempo of 0 is written and read back as it stands, and whoever uses the state has to test it
 * first.
 */
#include "audio/PracticeState.h"

#include "audio/JsonFields.h"

#include <cmath>

namespace
{
const QString sourceKey = QStringLiteral("sourceBPM");
const QString targetKey = QStringLiteral("targetBPM");
const QString semitonesKey = QStringLiteral("semitones");
const QString fineCentsKey = QStringLiteral("fineCents");
const QString loopEnabledKey = QStringLiteral("loopEnabled");
const QString loopStartKey = QStringLiteral("loopStart");
const QString loopEndKey = QStringLiteral("loopEnd");
const QString positionKey = QStringLiteral("position");
} // namespace

bool PracticeState::isValid() const
{
    // Infinity is above zero, so the sign test alone would let it pass. RecentSession::summary
    // relies on this check before it divides by sourceBPM.
    return std::isfinite(sourceBPM) && sourceBPM > 0 && std::isfinite(targetBPM) && targetBPM > 0;
}

QJsonObject PracticeState::toJson() const
{
    using JsonFields::finiteNumber;
    QJsonObject object{
        {sourceKey, finiteNumber(sourceBPM)},    {targetKey, finiteNumber(targetBPM)},
        {semitonesKey, finiteNumber(semitones)}, {fineCentsKey, finiteNumber(fineCents)},
        {loopEnabledKey, loopEnabled},           {positionKey, finiteNumber(position)},
    };
    // The two ends are tested separately, so a loop with only its start set keeps that half.
    if (loopStart)
        object.insert(loopStartKey, finiteNumber(*loopStart));
    if (loopEnd)
        object.insert(loopEndKey, finiteNumber(*loopEnd));
    return object;
}

PracticeState PracticeState::fromJson(const QJsonObject& object)
{
    using namespace JsonFields;
    PracticeState state;
    state.sourceBPM = requireNumber(object, sourceKey);
    state.targetBPM = requireNumber(object, targetKey);
    state.semitones = requireNumber(object, semitonesKey);
    state.fineCents = requireNumber(object, fineCentsKey);
    state.loopEnabled = requireBool(object, loopEnabledKey);
    state.loopStart = optionalNumber(object, loopStartKey);
    state.loopEnd = optionalNumber(object, loopEndKey);
    state.position = requireNumber(object, positionKey);
    return state;
}
