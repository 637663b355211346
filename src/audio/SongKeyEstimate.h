#pragma once

#include "audio/ReferenceTuning.h"
#include "audio/SongKey.h"

#include <QJsonObject>
#include <optional>

// What the key analysis found: the key (fixed once made), how sure it is, and the
// measured reference tuning. Pure value type; any thread.
class SongKeyEstimate
{
public:
    explicit SongKeyEstimate(std::optional<SongKey> key, std::optional<bool> tentative = std::nullopt,
                             std::optional<bool> unreadable = std::nullopt,
                             std::optional<ReferenceTuning> tuning = std::nullopt)
        : tentative(tentative), unreadable(unreadable), tuning(tuning), estimatedKey(key)
    {
    }

    // The estimated key; absent when no clear key was found.
    const std::optional<SongKey>& key() const { return estimatedKey; }

    std::optional<bool> tentative;  // true when the key is a weak guess
    std::optional<bool> unreadable; // true when no audio could be analysed at all
    std::optional<ReferenceTuning> tuning;

    // Only present members are written. Reading takes missing and null members as
    // absent; a "key" without "tonic" or "minor", a member of the wrong type, or
    // (when writing) a non-finite tuning offset throws AppError.
    QJsonObject toJson() const;
    static SongKeyEstimate fromJson(const QJsonObject& object);

    friend bool operator==(const SongKeyEstimate&, const SongKeyEstimate&) = default;

private:
    std::optional<SongKey> estimatedKey;
};
