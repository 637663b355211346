#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

// Splits a song into stems with soft spectral masks, streaming: it holds only a
// few short-time frames, so its memory does not depend on the song's length.
//
// Per short-time frame (about 93 ms, hop about 23 ms) the masks are:
// - drums: the percussive share from harmonic/percussive median filtering (a
//   median across time favours sustained partials, one across frequency favours
//   broadband hits);
// - bass: the harmonic share below about 200 Hz;
// - vocals: the rest of the harmonic share, weighted by how centre-panned (equal
//   and in phase in both channels) the bin is, within the voice range;
// - guitar and piano (six stems only): a lower and an upper register band of
//   what is left;
// - other: whatever the masks above did not take, computed in the time domain as
//   the input minus the other stems, so the stems always add up to the input.
//
// One object is used by one thread.
class SpectralSeparator
{
public:
    // The stem file names, in the order of the stem indices given to the sink:
    // Vocals, Bass, Drums, Other for 4 stems; Vocals, Guitar, Piano, Bass, Drums,
    // Other for 6.
    static QStringList stemNames(int stemCount);

    // `sampleRate` in Hz, `channels` ≥ 1, `stemCount` 4 or 6.
    SpectralSeparator(double sampleRate, int channels, int stemCount);
    ~SpectralSeparator();
    SpectralSeparator(const SpectralSeparator&) = delete;
    SpectralSeparator& operator=(const SpectralSeparator&) = delete;

    // Receives separated audio: `frames` interleaved frames of stem `stem`. Every
    // stem receives the same number of frames per call.
    using Sink = std::function<void(int stem, const float* interleaved, int64_t frames)>;

    // Feeds the next `frames` interleaved frames of the song. Non-finite samples
    // are taken as silence. Stems come out a few frames behind the input.
    void push(const float* interleaved, int64_t frames, const Sink& sink);

    // Flushes: after this every stem has received exactly as many frames as were
    // pushed. The separator cannot be fed again.
    void finish(const Sink& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
