#pragma once

#include <QJsonObject>
#include <optional>

// How far a recording's A4 lies from 440 Hz. Pure value type; every member may be
// used from any thread and none blocks.
struct ReferenceTuning {
    // Offset in cents, positive = sharper. Only a present, finite offset of at
    // most ±50 cents counts as a measured tuning.
    std::optional<double> offsetCents;

    ReferenceTuning() = default;
    explicit ReferenceTuning(std::optional<double> offsetCents) : offsetCents(offsetCents) {}

    bool isValid() const;

    // The fine-pitch change in cents that brings the recording to A = 440 Hz;
    // absent when the offset is not valid.
    std::optional<double> correctionCents() const;

    // The recording's reference A in Hz after a fine shift of `fineCents`; absent
    // when the offset is not valid.
    std::optional<double> hertz(double fineCents = 0) const;

    // Whether the shifted reference shows as 440.0 Hz at one decimal.
    bool isAt440(double fineCents = 0) const;

    // {"offsetCents": number}, the member left out when absent. Writing a
    // non-finite offset throws AppError, as does reading a member of the wrong type.
    QJsonObject toJson() const;
    static ReferenceTuning fromJson(const QJsonObject& object);

    friend bool operator==(const ReferenceTuning&, const ReferenceTuning&) = default;
};
