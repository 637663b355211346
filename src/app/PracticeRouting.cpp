/*
 * Forwards tempo and pitch reads and writes to one of two players, with routesToStems() making the
 * choice on each call. The choice is not stored, so a read and a later write can reach different
 * players if the view or the loaded set changes between them.
 */
#include "app/PracticeRouting.h"

#include "audio/StemMixer.h"
#include "audio/TempoModel.h"

PracticeRouting::PracticeRouting(TempoModel& song, StemMixer& stems, std::function<bool()> stemsStudioShown)
    : song(song), stems(stems), stemsStudioShown(std::move(stemsStudioShown))
{
}

bool PracticeRouting::routesToStems() const
{
    // The callback runs first, so the duration is not read while the studio is hidden. An empty
    // std::function would throw here.
    return stemsStudioShown() && stems.duration() > 0;
}

double PracticeRouting::sourceTempo() const
{
    return routesToStems() ? stems.originalBPM() : song.sourceBPM();
}

void PracticeRouting::setSourceTempo(double bpm)
{
    routesToStems() ? stems.setOriginalBPM(bpm) : song.setSourceBPM(bpm);
}

double PracticeRouting::targetTempo() const
{
    return routesToStems() ? stems.targetBPM() : song.targetBPM();
}

void PracticeRouting::setTargetTempo(double bpm)
{
    routesToStems() ? stems.setTargetBPM(bpm) : song.setTargetBPM(bpm);
}

double PracticeRouting::semitones() const
{
    return routesToStems() ? stems.semitones() : song.semitones();
}

void PracticeRouting::setSemitones(double value)
{
    routesToStems() ? stems.setSemitones(value) : song.setSemitones(value);
}

double PracticeRouting::fineCents() const
{
    return routesToStems() ? stems.fineCents() : song.fineCents();
}

void PracticeRouting::setFineCents(double value)
{
    routesToStems() ? stems.setFineCents(value) : song.setFineCents(value);
}

void PracticeRouting::resetPracticePitch()
{
    // One decision covers both writes, so semitones and cents go to 0 on the same player.
    if (routesToStems()) {
        stems.setSemitones(0);
        stems.setFineCents(0);
    } else {
        song.resetTuning();
    }
}
