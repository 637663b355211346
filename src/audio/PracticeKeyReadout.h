#pragma once

#include "audio/SongKeyEstimate.h"

#include <QString>
#include <optional>

// The two texts of the practice panel's key readout: the song's key as found and
// the key it sounds in after the practice transposition. Pure value type; any thread.
struct PracticeKeyReadout {
    QString original;
    QString practice;

    // From the current estimate (absent while none exists yet), whether audio is
    // open, and the transposition in semitones and cents.
    PracticeKeyReadout(const std::optional<SongKeyEstimate>& estimate, bool hasAudio, double semitones,
                       double cents);
};
