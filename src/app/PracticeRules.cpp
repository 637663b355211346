/*
 * Turns tempo and pitch values into bounded new tempos and display strings. inRange() holds
 * results to the tempo limits and divisor() guards the ratios in the speed texts, while tuning()
 * reduces a key estimate to ready-made text and flags. Nothing is kept between calls.
 */
#include "app/PracticeRules.h"

#include "audio/PrintfText.h"

#include <algorithm>

namespace PracticeRules
{

namespace
{

double inRange(double bpm)
{
    return std::min(std::max(bpm, minimumTempo), maximumTempo);
}

// A source below 1 BPM would divide by almost nothing.
double divisor(double source)
{
    return std::max(source, 1.0);
}

} // namespace

double rescaledSource(double source, double factor)
{
    return inRange(source * factor);
}

double halvedTarget(double target)
{
    // 60 gives 30 and comes back as 40, while 600 gives 300 and stays there.
    return std::max(target * 0.5, minimumTempo);
}

double doubledTarget(double target)
{
    return std::min(target + target, maximumTempo);
}

double quickSpeedTarget(int percent, double source)
{
    // 50 percent of a 70 BPM source is 35, which comes back as 40, so the real speed is then above
    // the one asked for.
    return inRange(double(percent) * source / 100);
}

QString speedLine(double source, double target)
{
    // The ratio becomes a signed change: 100 over a source of 80 is 1.25, shown as +25.0%.
    return printfText("Original %.1f BPM   ·   %+.1f%% speed", source, (target / divisor(source) - 1) * 100);
}

QString tempoCell(double target)
{
    return printfText("%.0f BPM", target);
}

QString speedCell(double source, double target)
{
    return printfText("%.0f%%", target / divisor(source) * 100);
}

QString semitonesText(double semitones)
{
    return printfText("%+.0f semitones", semitones);
}

QString centsText(double cents)
{
    return printfText("%+.1f cents", cents);
}

QString detectedText(double detectedBPM)
{
    return printfText("Detected %.1f", detectedBPM);
}

QString targetFieldText(double bpm, const QLocale& locale)
{
    return locale.toString(bpm, 'f', 1);
}

std::optional<double> parseTargetField(const QString& text, const QLocale& locale)
{
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

Tuning tuning(const std::optional<SongKeyEstimate>& estimate, bool hasAudio, double fineCents)
{
    Tuning t;
    const std::optional<ReferenceTuning> reference = estimate ? estimate->tuning : std::nullopt;
    const std::optional<double> own = reference ? reference->hertz(0) : std::nullopt;
    // The order decides the text: a measured value wins even without audio, and a missing estimate
    // with audio loaded reads as still measuring. The last text is left for a reference that
    // yields no frequency.
    if (own)
        t.detected = printfText("%.1f Hz", *own);
    else if (!hasAudio)
        t.detected = QStringLiteral("Open a song");
    else if (estimate && estimate->unreadable.value_or(false))
        t.detected = QStringLiteral("Couldn’t read audio");
    else if (!reference)
        t.detected = QStringLiteral("Measuring…");
    else
        t.detected = QStringLiteral("No stable tuning");

    if (reference) {
        const auto playback = reference->hertz(fineCents);
        // Filled even when no playback frequency comes out, so a value here does not mean that
        // playbackShown is set.
        t.correctionCents = reference->correctionCents();
        if (playback && t.correctionCents) {
            t.playbackShown = true;
            t.playback = printfText("Playback A4  %.1f Hz", *playback);
            t.tuneEnabled = !reference->isAt440(fineCents);
        }
    }
    return t;
}

} // namespace PracticeRules
