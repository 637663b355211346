#pragma once

#include "audio/TempoModel.h"
#include "support/FakeFileChooser.h"

#include <memory>

// Song-player services for tests and benchmarks that play a song: an analysis that
// answers at once (no key, `bpm` beats per minute, a song `seconds` long without
// peaks) and a file chooser that shows no dialog. The caller adds the engine.
inline TempoModel::Services songPlayerServices(double seconds, double bpm)
{
    TempoModel::Services services;
    services.analysis.estimateKey = [](const QString&) { return SongKeyEstimate(std::nullopt); };
    services.analysis.estimateBPM = [bpm](const QString&) { return bpm; };
    services.analysis.makeWaveform = [seconds](const QString&, int) {
        return TempoAnalysis::Waveform{{}, seconds};
    };
    services.fileChooser = std::make_shared<FakeFileChooser>();
    return services;
}
