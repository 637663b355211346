#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

// Splits a song into stems with soft spectral masks, streaming: it holds only a
// few short-time frames, so its memory does not depend on the song's length.
//
// Two short-time stages run one after the other:
// - a transient stage (frames of about 23 ms) takes half of what a
//   harmonic/percussive median split finds percussive: short frames place drum
//   hits sharply in time;
// - a tonal stage (about 93 ms, hop about 23 ms) splits what is left. Drums:
//   the percussive share again, judged on fine frequency (cymbal washes). Bass:
//   the lowest sustained harmonic series, found as the lowest clear peak from 30
//   to 260 Hz and followed through its partials up to 1.5 kHz. Vocals: the most
//   salient harmonic series from 140 Hz to 1.1 kHz, taken while it holds a clear
//   part of the harmonic energy, less where a bin is panned to one side. Guitar
//   and piano (six stems only): harmonic content that is struck or plucked, that
//   is which dies away within the next few frames, guitar only in its register.
//   Other: whatever the masks did not take.
// Every mask is a share between 0 and 1 (a series that stands among others gets
// only part of its bins, as a Wiener estimate would), and the last stem is
// computed in the time domain as the input minus the other stems, so the stems
// always add up to the input.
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
