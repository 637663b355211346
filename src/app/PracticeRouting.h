#pragma once

#include <functional>

class StemMixer;
class TempoModel;

// The practice panel's four values, read and written through the window rather than
// straight to a model: the stem player's while the stems studio is shown and a stem
// set is loaded, the song player's otherwise. Tempos in beats per minute,
// transposition in semitones and cents.
//
// Main thread only; every call decides afresh which player it serves.
class PracticeRouting
{
public:
    PracticeRouting(TempoModel& song, StemMixer& stems, std::function<bool()> stemsStudioShown);

    // True when the values go to the stem player now.
    bool routesToStems() const;

    double sourceTempo() const;
    void setSourceTempo(double bpm);
    double targetTempo() const;
    void setTargetTempo(double bpm);
    double semitones() const;
    void setSemitones(double value);
    double fineCents() const;
    void setFineCents(double value);

    // Back to the written key: the stem player's transposition and tuning to 0, or
    // the song player's resetTuning().
    void resetPracticePitch();

private:
    TempoModel& song;
    StemMixer& stems;
    std::function<bool()> stemsStudioShown;
};
