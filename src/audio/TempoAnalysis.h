#pragma once

#include <QString>
#include <stop_token>
#include <vector>

// Stateless readers that turn an audio file into numbers for the song player and
// the stem lanes: a tempo estimate, the waveform peaks the views draw, and a
// coarser copy of those peaks. Nothing here is shared, so every function is
// reentrant and may run on any thread; all of them block while they read.
namespace TempoAnalysis
{

// Peak arrays as the views draw them: one value per column, each the largest
// absolute sample (over all channels) of the frames that fall into that column.
struct Waveform {
    std::vector<float> peaks;
    double durationSeconds = 0; // length of the whole file
};

// The song's tempo in beats per minute, a multiple of 0.1, from an energy-onset
// autocorrelation over at most the first 90 s of the file. The raw value is given:
// halving fast results is up to the caller.
// Throws AppError: the file's own opening and reading errors unchanged, or domain
// "Gorvane" code 1 "Audio is too short." (8,192 frames or fewer in the first 90 s),
// code 3 "Not enough audio." (fewer than 66,048 frames read, or no lag range at a
// very high sample rate on a short file).
// Any thread; blocks while reading up to 90 s of audio.
double estimateBPM(const QString& url);

// The waveform peaks of the whole file in `columns` columns (at least 1; a smaller
// count gives an empty peak array), streaming the file through one 8,192-frame
// buffer. Every frame falls into exactly one column: column c holds frames
// ceil(c × L / columns) up to ceil((c + 1) × L / columns); columns that no frame
// reaches stay 0. A read that delivers no frames ends early with the peaks so far.
// `stop` is checked before every read: once a stop is requested the call throws
// AppError::cancelled() and returns nothing partial.
// Throws AppError: the file's opening and reading errors, or the cancellation.
// Any thread; blocks while reading the whole file.
Waveform makeWaveform(const QString& url, int columns = 131072, std::stop_token stop = {});

// The peaks reduced by `factor`: the largest value of each group of `factor`
// consecutive peaks from index 0 (the last group may be shorter), so the result
// holds ceil(size / factor) values. A factor of 1 or less, or an empty array, gives
// the input back. Never fails; any thread, does not block.
std::vector<float> reducePeaks(const std::vector<float>& peaks, int factor);

} // namespace TempoAnalysis
