/*
 * Builds a stem's lane overview by taking the peaks and duration of its TempoAnalysis waveform.
 */
#include "separation/StemOverview.h"

#include "audio/TempoAnalysis.h"

StemOverview StemOverview::read(const QString& path, std::stop_token stop)
{
    TempoAnalysis::Waveform waveform = TempoAnalysis::makeWaveform(path, columns, std::move(stop));
    return {std::move(waveform.peaks), waveform.durationSeconds};
}
