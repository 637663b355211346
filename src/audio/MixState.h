#pragma once

#include "audio/PracticeState.h"

#include <QJsonObject>
#include <QMap>
#include <QStringList>

// What the stem player needs to put a stem mix back as it was left: the practice
// settings of the mix plus each track's volume, mute and solo. Tracks are named by
// the stem player's track names ("vocals", "bass", …). Pure value type; any thread.
struct MixState {
    PracticeState practice;
    QMap<QString, float> volumes; // linear volume per track; a track without one plays at the default
    QStringList muted;            // written in ascending order by the stem player; read in any order
    QStringList soloed;

    MixState(PracticeState practice = {}, QMap<QString, float> volumes = {}, QStringList muted = {},
             QStringList soloed = {})
        : practice(std::move(practice)), volumes(std::move(volumes)), muted(std::move(muted)),
          soloed(std::move(soloed))
    {
    }

    // Throws AppError when a number is not finite.
    QJsonObject toJson() const;

    // All four members are required, even though each has a default in memory; a
    // failure inside "practice" fails the whole record. Throws AppError.
    static MixState fromJson(const QJsonObject& object);

    friend bool operator==(const MixState&, const MixState&) = default;
};
