/*
 * Fixes both readout texts in the constructor: a found key fills both, and without one the
 * practice text is a dash while the other gives the first reason that holds.
 */
#include "audio/PracticeKeyReadout.h"

namespace
{
const QString noValue = QStringLiteral("\u2014");
}

PracticeKeyReadout::PracticeKeyReadout(const std::optional<SongKeyEstimate>& estimate, bool hasAudio,
                                       double semitones, double cents)
{
    // A known key wins over every other state, so it shows even with no audio open.
    if (estimate && estimate->key()) {
        // An unset flag counts as certain, so only an explicit true marks both texts as likely.
        const QString prefix = estimate->tentative.value_or(false) ? QStringLiteral("Likely ") : QString();
        original = prefix + estimate->key()->name(0);
        practice = prefix + estimate->key()->practiceName(semitones, cents);
        return;
    }
    practice = noValue;
    if (!hasAudio)
        original = QStringLiteral("Open a song");
    else if (!estimate)
        original = QStringLiteral("Detecting\u2026");
    else if (estimate->unreadable.value_or(false))
        original = QStringLiteral("Couldn\u2019t read audio");
    else
        original = QStringLiteral("No clear key");
}
