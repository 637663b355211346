#pragma once

#include "audio/SongKeyEstimate.h"

#include <QLocale>
#include <QString>
#include <optional>

// The practice panel's tempo actions and readout texts, as plain functions of the
// values they read, so a table test checks every bound and format without a widget.
// Tempos in beats per minute, transposition in semitones and cents. Pure; any thread
// (the locale functions read the locale they are given).
namespace PracticeRules
{

// Every tempo control and tempo action keeps to this range.
inline constexpr double minimumTempo = 40;
inline constexpr double maximumTempo = 240;
inline constexpr double tempoSliderStep = 0.5;
inline constexpr double tempoStepperStep = 1;
inline constexpr int quickSpeeds[] = {50, 75, 90, 100}; // percent of the source tempo
inline constexpr int maximumSemitones = 6;
inline constexpr int maximumFineCents = 100;

inline const QString quickSpeedHelp = QStringLiteral("Quick practice speeds, relative to the original tempo");
inline const QString resetAllHelp = QStringLiteral("Restore original tempo and pitch");
inline const QString tuningHelp =
    QStringLiteral("Estimated A4 reference of the recording. Tuning adjusts playback pitch independently of "
                   "tempo and key changes.");

// The original row's "½" and "2×": the source tempo times `factor`, held to the range
// (the target then follows it).
double rescaledSource(double source, double factor);
// The target row's "½" keeps only the lower bound, its "2×" only the upper one.
double halvedTarget(double target);
double doubledTarget(double target);
// A quick speed of `percent` of the source, held to the range.
double quickSpeedTarget(int percent, double source);

// "Original 120.0 BPM   ·   -25.0% speed".
QString speedLine(double source, double target);
// The readout cells "90 BPM" and "75%".
QString tempoCell(double target);
QString speedCell(double source, double target);
// "+2 semitones", "-12.5 cents", "Detected 118.4".
QString semitonesText(double semitones);
QString centsText(double cents);
QString detectedText(double detectedBPM);

// The target tempo field: one decimal in `locale`; a typed text back to a number
// (nothing when it is not one). No range is applied.
QString targetFieldText(double bpm, const QLocale& locale = QLocale());
std::optional<double> parseTargetField(const QString& text, const QLocale& locale = QLocale());

// The reference pitch block of the target's key estimate.
struct Tuning {
    QString detected;                      // the detected line's value
    bool playbackShown = false;            // the playback line with the "Tune to 440 Hz" button
    QString playback;                      // "Playback A4  437.5 Hz"
    bool tuneEnabled = false;              // the button, while the playback is not at 440.0 Hz
    std::optional<double> correctionCents; // what the button sets on the stem player
};
Tuning tuning(const std::optional<SongKeyEstimate>& estimate, bool hasAudio, double fineCents);

} // namespace PracticeRules
