#pragma once

#include <QJsonObject>
#include <QString>

// A musical key: the pitch class of its tonic and whether it is minor. Pure value
// type; every member may be used from any thread and none blocks.
struct SongKey {
    int tonic = 0;      // pitch class, 0 = C, 1 = C♯/D♭, … 11 = B
    bool minor = false; // true for a minor key

    SongKey() = default;
    SongKey(int tonic, bool minor) : tonic(tonic), minor(minor) {}

    // The key moved by `shift` semitones, e.g. "B♭ minor". Any tonic and shift work,
    // negative ones included (both are taken mod 12).
    QString name(int shift) const;

    // The key after a transposition of `semitones` plus `cents`: the nearest whole
    // key, followed by the leftover cents when there are any, e.g. "C major (+37¢)".
    QString practiceName(double semitones, double cents) const;

    // {"tonic": integer, "minor": boolean}; both members are required when reading.
    QJsonObject toJson() const;
    static SongKey fromJson(const QJsonObject& object); // throws AppError

    friend bool operator==(const SongKey&, const SongKey&) = default;
};
